// Reading numbers and hex text out of kernel tables exactly as the C library's scanf
// conversions read them, without its per-call cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace flowscribe::owner {

// How one conversion ended: it converted, the text does not fit it, or the text ran out first.
enum class ScanStatus : std::uint8_t { CONVERTED, MISMATCH, END_OF_INPUT };

// A read position in a text. A NUL byte ends the text just as the end of the view does.
struct TextCursor {
    std::string_view text;
    std::size_t position{0};
};

// The next character as an unsigned byte value, or -1 at the end of the text.
inline int peek_char(const TextCursor& cursor) {
    if (cursor.position >= cursor.text.size() || cursor.text[cursor.position] == '\0') {
        return -1;
    }
    return static_cast<unsigned char>(cursor.text[cursor.position]);
}

// The C locale's white space: blank, tab, newline, vertical tab, form feed, carriage return.
inline bool is_space_char(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of `c` as a digit in `base` (10 or 16), or `base` itself when it is none.
inline unsigned digit_value(int c, unsigned base) {
    unsigned value = base;
    if (c >= '0' && c <= '9') {
        value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        value = static_cast<unsigned>(c - 'a') + 10U;
    } else if (c >= 'A' && c <= 'F') {
        value = static_cast<unsigned>(c - 'A') + 10U;
    }
    return value < base ? value : base;
}

// Passes over any run of white space, the empty run included, as a blank in a format does.
inline void skip_space(TextCursor& cursor) {
    while (is_space_char(peek_char(cursor))) {
        ++cursor.position;
    }
}

// Takes the single character `literal`, as an ordinary character of a format does; white space
// before it is not skipped.
inline ScanStatus scan_literal(TextCursor& cursor, char literal) {
    const int c = peek_char(cursor);
    if (c < 0) {
        return ScanStatus::END_OF_INPUT;
    }
    if (c != static_cast<unsigned char>(literal)) {
        return ScanStatus::MISMATCH;
    }
    ++cursor.position;
    return ScanStatus::CONVERTED;
}

// Takes 1 to `out.size()` - 1 hex digits, as %N[0-9A-Fa-f] does (no white space skipped), and
// stores them terminated in `out`. Takes nothing when the first character is not a hex digit.
inline ScanStatus scan_hex_text(TextCursor& cursor, std::span<char> out) {
    if (peek_char(cursor) < 0) {
        return ScanStatus::END_OF_INPUT;
    }
    std::size_t length = 0;
    while (length + 1 < out.size() && digit_value(peek_char(cursor), 16) < 16) {
        out[length++] = cursor.text[cursor.position++];
    }
    if (length == 0) {
        return ScanStatus::MISMATCH;
    }
    out[length] = '\0';
    return ScanStatus::CONVERTED;
}

// The parts of a number as scanf collects them before it converts them.
struct NumberText {
    bool negative{false};
    bool overflow{false};  // the magnitude does not fit in 64 bits
    std::uint64_t magnitude{0};
};

// Skips white space, then takes an optional sign, in base 16 an optional 0x after a leading 0
// (the x is taken even when no hex digit follows, as glibc does), then the digits. Needs at
// least one digit, the 0 of such a prefix included.
inline ScanStatus scan_number_text(TextCursor& cursor, unsigned base, NumberText& number) {
    skip_space(cursor);
    int c = peek_char(cursor);
    if (c < 0) {
        return ScanStatus::END_OF_INPUT;
    }
    number = NumberText{};
    if (c == '-' || c == '+') {
        number.negative = c == '-';
        ++cursor.position;
        c = peek_char(cursor);
    }
    bool any_digit = false;
    if (base == 16 && c == '0') {
        any_digit = true;
        ++cursor.position;
        c = peek_char(cursor);
        if (c == 'x' || c == 'X') {
            ++cursor.position;
            c = peek_char(cursor);
        }
    }
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint64_t>::max();
    for (unsigned digit = digit_value(c, base); digit < base; digit = digit_value(c, base)) {
        any_digit = true;
        if (number.magnitude > (LIMIT - digit) / base) {
            number.overflow = true;
        } else {
            number.magnitude = number.magnitude * base + digit;
        }
        ++cursor.position;
        c = peek_char(cursor);
    }
    return any_digit ? ScanStatus::CONVERTED : ScanStatus::MISMATCH;
}

// As %x (base 16) or %u and %lu (base 10): `value` is what strtoul gives for the text taken,
// negated for a minus sign and the largest value on overflow. The caller cuts it to the width
// it stores.
inline ScanStatus scan_unsigned(TextCursor& cursor, unsigned base, std::uint64_t& value) {
    NumberText number;
    const ScanStatus status = scan_number_text(cursor, base, number);
    if (status == ScanStatus::CONVERTED) {
        if (number.overflow) {
            value = std::numeric_limits<std::uint64_t>::max();
        } else {
            value = number.negative ? 0 - number.magnitude : number.magnitude;
        }
    }
    return status;
}

// As %d: `value` is what strtol gives for the text taken, held at the 64-bit limits on
// overflow. The caller cuts it to the width it stores.
inline ScanStatus scan_signed(TextCursor& cursor, std::int64_t& value) {
    NumberText number;
    const ScanStatus status = scan_number_text(cursor, 10, number);
    if (status == ScanStatus::CONVERTED) {
        constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (number.negative) {
            value = number.overflow || number.magnitude > MAX
                        ? std::numeric_limits<std::int64_t>::min()
                        : -static_cast<std::int64_t>(number.magnitude);
        } else {
            value = number.overflow || number.magnitude > MAX
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(number.magnitude);
        }
    }
    return status;
}

}  // namespace flowscribe::owner
