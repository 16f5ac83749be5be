// Takes values one after another off the front of a fuzz input; once the input runs out every
// value reads as 0 and every text as empty, so any input drives a whole case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace flowscribe::fuzz {

struct InputReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position{0};
};

inline bool input_left(const InputReader& input) {
    return input.position < input.size;
}

inline std::uint8_t take_byte(InputReader& input) {
    return input_left(input) ? input.data[input.position++] : 0;
}

inline bool take_bool(InputReader& input) {
    return (take_byte(input) & 1U) != 0;
}

// `bytes` bytes (at most 4), big-endian.
inline std::uint32_t take_unsigned(InputReader& input, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = value << 8U | take_byte(input);
    }
    return value;
}

// A value from 0 to `highest` (below 65536).
inline std::size_t take_up_to(InputReader& input, std::size_t highest) {
    return take_unsigned(input, 2) % (highest + 1);
}

// A text of a length the input gives first, at most `limit` bytes; any bytes, NUL included.
inline std::string take_text(InputReader& input, std::size_t limit) {
    const std::size_t wanted = take_up_to(input, limit);
    const std::size_t length = std::min(wanted, input.size - std::min(input.position, input.size));
    std::string text(reinterpret_cast<const char*>(input.data) + input.position, length);
    input.position += length;
    return text;
}

}  // namespace flowscribe::fuzz
