// Small exact text writers for building event lines without the general formatting machinery.
// They are inline: each line calls them a few dozen times, mostly with short literals.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace flowscribe::report {

// A text being built in a caller's buffer: `length` characters so far, always followed by a
// terminator. Text that would not fit is cut, so the buffer never overflows.
struct LineWriter {
    std::span<char> out;
    std::size_t length{0};
};

// Starts an empty text in `out` (which must hold at least one byte).
inline LineWriter start_line(std::span<char> out) {
    LineWriter writer{out, 0};
    if (!out.empty()) {
        out[0] = '\0';
    }
    return writer;
}

// Appends `text` as it stands.
inline void append_text(LineWriter& writer, std::string_view text) {
    if (writer.out.empty()) {
        return;
    }
    // One byte always stays for the terminator; what does not fit is cut.
    const std::size_t room = writer.out.size() - 1 - writer.length;
    const std::size_t count = std::min(room, text.size());
    std::memcpy(writer.out.data() + writer.length, text.data(), count);
    writer.length += count;
    writer.out[writer.length] = '\0';
}

// Appends a NUL-terminated text; a null pointer appends nothing.
inline void append_c_text(LineWriter& writer, const char* text) {
    if (text != nullptr) {
        append_text(writer, std::string_view(text));
    }
}

// "00" to "99": decimal numbers are written two digits at a time.
inline constexpr std::array<char, 200> DIGIT_PAIRS = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Writes `value` in decimal so that it ends just before `end`; returns where it begins.
inline char* write_decimal_backwards(char* end, std::uint32_t value) {
    while (value >= 100) {
        const std::uint32_t pair = value % 100;
        value /= 100;
        end -= 2;
        std::memcpy(end, &DIGIT_PAIRS[std::size_t{2} * pair], 2);
    }
    if (value >= 10) {
        end -= 2;
        std::memcpy(end, &DIGIT_PAIRS[std::size_t{2} * value], 2);
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

// Appends `value` in unsigned decimal, as "%u" writes it.
inline void append_decimal(LineWriter& writer, std::uint32_t value) {
    std::array<char, 10> digits{};  // 4294967295
    char* end = digits.data() + digits.size();
    const char* first = write_decimal_backwards(end, value);
    append_text(writer, std::string_view(first, static_cast<std::size_t>(end - first)));
}

// Appends `address` (network byte order) in dotted-quad form, as inet_ntop writes it.
inline void append_ipv4(LineWriter& writer, std::uint32_t address) {
    std::array<unsigned char, 4> octets{};
    std::memcpy(octets.data(), &address, octets.size());  // network order: first octet first
    // Built from the last octet back, so each piece is written once.
    std::array<char, 15> text{};  // 255.255.255.255
    char* end = text.data() + text.size();
    char* first = write_decimal_backwards(end, octets[3]);
    for (std::size_t i = 3; i-- > 0;) {
        *--first = '.';
        first = write_decimal_backwards(first, octets[i]);
    }
    append_text(writer, std::string_view(first, static_cast<std::size_t>(end - first)));
}

}  // namespace flowscribe::report
