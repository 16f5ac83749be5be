// Reading netlink messages in place: alignment, the header fields, big-endian values, and the
// walk of one level of attributes into a table of slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "netlink/wire.hpp"

namespace flowscribe::netlink {

// One slot of an attribute table: empty when absent, else the whole attribute (`nla_len` bytes,
// header included), a view into the message.
using AttrSlot = std::span<const std::byte>;

// `length` rounded up to the next multiple of WIRE_ALIGNMENT.
constexpr std::size_t wire_align(std::size_t length) {
    return (length + WIRE_ALIGNMENT - 1) & ~(WIRE_ALIGNMENT - 1);
}

// The host-order header field of 4 or 2 bytes at `offset` in `bytes`, copied out (the bytes
// carry no alignment promise). The caller makes sure the field lies within `bytes`. Inline, as
// the readers below: the decoder calls them a few dozen times a message.
inline std::uint32_t read_native_u32(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.subspan(offset, sizeof value).data(), sizeof value);
    return value;
}

inline std::uint16_t read_native_u16(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.subspan(offset, sizeof value).data(), sizeof value);
    return value;
}

// The big-endian 16-bit value at `offset` in `bytes`, whatever the host's byte order. The caller
// makes sure it lies within `bytes`.
inline std::uint16_t read_be16(std::span<const std::byte> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) << 8U |
                                      std::to_integer<unsigned>(bytes[offset + 1]));
}

// The payload of an attribute slot, after its header; empty for an empty slot.
inline std::span<const std::byte> payload_of(AttrSlot slot) {
    return slot.empty() ? slot : slot.subspan(ATTR_HEADER_SIZE);
}

// Fills `table` (one slot per attribute number, highest number `table.size() - 1`) from the
// attribute sequence `sequence`. Empties every slot first; a later attribute of a number
// replaces an earlier one; numbers above the highest are ignored. A malformed attribute
// length ends the walk, keeping what was recorded before it.
void collect_attributes(std::span<const std::byte> sequence, std::span<AttrSlot> table);

}  // namespace flowscribe::netlink
