// Decoding of conntrack event datagrams into FlowEvent records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "conntrack/flow_event.hpp"
#include "conntrack/wire.hpp"
#include "netlink/message.hpp"

namespace flowscribe::conntrack {

// Called once per event; `event` is valid only for the length of the call.
using EventHandler = void (*)(const FlowEvent& event, void* context);

inline constexpr std::size_t TOP_LEVEL_SLOTS = ATTR_TOP_LEVEL_HIGHEST + 1;
inline constexpr std::size_t TUPLE_SLOTS = ATTR_TUPLE_HIGHEST + 1;
inline constexpr std::size_t ADDRESS_SLOTS = ATTR_ADDRESS_HIGHEST + 1;
inline constexpr std::size_t PROTO_SLOTS = ATTR_PROTO_HIGHEST + 1;

// Walks the netlink messages of one datagram (`data`, `count` bytes, as the receive returned)
// in order and calls `on_event` with `context` for every usable IPv4 conntrack NEW or DELETE
// message, before the next message is looked at. A flawed message length, NLMSG_ERROR or
// NLMSG_DONE ends the walk; every other flaw passes over the one message. Never reads past
// `count` bytes, allocates nothing and prints nothing.
void decode_datagram(const std::byte* data, std::int32_t count, EventHandler on_event,
                     void* context);

// Decodes one message (from its netlink header on, `message.size()` equal to its `nlmsg_len`)
// into a FlowEvent. Returns nullopt when the message is not an IPv4 conntrack NEW or DELETE
// message, carries no tuple, or both of its addresses are 0.
std::optional<FlowEvent> decode_message(std::span<const std::byte> message);

}  // namespace flowscribe::conntrack
