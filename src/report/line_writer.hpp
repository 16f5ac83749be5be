// Small exact text writers for building event lines without the general formatting machinery.
#pragma once

#include <cstddef>
#include <cstdint>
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
LineWriter start_line(std::span<char> out);

// Appends `text` as it stands.
void append_text(LineWriter& writer, std::string_view text);

// Appends a NUL-terminated text; a null pointer appends nothing.
void append_c_text(LineWriter& writer, const char* text);

// Appends `value` in unsigned decimal, as "%u" writes it.
void append_decimal(LineWriter& writer, std::uint32_t value);

// Appends `address` (network byte order) in dotted-quad form, as inet_ntop writes it.
void append_ipv4(LineWriter& writer, std::uint32_t address);

}  // namespace flowscribe::report
