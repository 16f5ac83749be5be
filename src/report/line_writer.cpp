// Exact writers for the pieces of an event line: literals, decimal numbers, IPv4 addresses.
#include "report/line_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace flowscribe::report {

namespace {

constexpr std::size_t DECIMAL_DIGITS_MAX = 10;  // 4294967295

}  // namespace

LineWriter start_line(std::span<char> out) {
    LineWriter writer{out, 0};
    if (!out.empty()) {
        out[0] = '\0';
    }
    return writer;
}

void append_text(LineWriter& writer, std::string_view text) {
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

void append_c_text(LineWriter& writer, const char* text) {
    if (text != nullptr) {
        append_text(writer, std::string_view(text));
    }
}

void append_decimal(LineWriter& writer, std::uint32_t value) {
    std::array<char, DECIMAL_DIGITS_MAX> digits{};
    std::size_t first = digits.size();
    do {
        digits[--first] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append_text(writer, std::string_view(digits.data() + first, digits.size() - first));
}

void append_ipv4(LineWriter& writer, std::uint32_t address) {
    std::array<unsigned char, 4> octets{};
    std::memcpy(octets.data(), &address, octets.size());  // network order: first octet first
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) {
            append_text(writer, ".");
        }
        append_decimal(writer, octets[i]);
    }
}

}  // namespace flowscribe::report
