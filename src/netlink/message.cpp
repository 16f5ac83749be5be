// Reading netlink messages in place.
//
//   0        2        4
//   +--------+--------+------------+-----+
//   | len    | type   | payload    | pad |   type: bit 15 nested, bit 14 net byte order,
//   | u16    | u16    |            |     |         bits 0-13 the attribute's number
//   +--------+--------+------------+-----+
//   |<--------- nla_len ---------->|         a nested attribute's payload is again a
//                                            sequence of attributes
#include "netlink/message.hpp"

#include <algorithm>
#include <cstring>

namespace flowscribe::netlink {

// Header fields are copied out rather than cast: the bytes carry no alignment promise.
std::uint32_t read_native_u32(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.subspan(offset, sizeof value).data(), sizeof value);
    return value;
}

std::uint16_t read_native_u16(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.subspan(offset, sizeof value).data(), sizeof value);
    return value;
}

std::uint16_t read_be16(std::span<const std::byte> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) << 8U |
                                      std::to_integer<unsigned>(bytes[offset + 1]));
}

std::span<const std::byte> payload_of(AttrSlot slot) {
    return slot.empty() ? slot : slot.subspan(ATTR_HEADER_SIZE);
}

void collect_attributes(std::span<const std::byte> sequence, std::span<AttrSlot> table) {
    std::fill(table.begin(), table.end(), AttrSlot{});
    std::size_t offset = 0;
    // Signed: the stride past an unaligned last attribute overshoots the end and drives it below 0.
    auto remaining = static_cast<std::ptrdiff_t>(sequence.size());
    while (remaining >= static_cast<std::ptrdiff_t>(ATTR_HEADER_SIZE)) {
        const std::uint16_t length = read_native_u16(sequence, offset);
        // A malformed length ends this level only; what came before it still counts.
        if (length < ATTR_HEADER_SIZE || length > remaining) {
            return;
        }
        const std::size_t number =
            read_native_u16(sequence, offset + ATTR_TYPE_OFFSET) & ATTR_NUMBER_MASK;
        if (number < table.size()) {
            table[number] = sequence.subspan(offset, length);
        }
        const std::size_t stride = wire_align(length);
        offset += stride;
        remaining -= static_cast<std::ptrdiff_t>(stride);
    }
}

}  // namespace flowscribe::netlink
