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

namespace flowscribe::netlink {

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
