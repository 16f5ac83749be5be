// Numbers of the nfnetlink and ctnetlink wire formats that this program relies on; the netlink
// numbers beneath them are netlink's. Named apart from the kernel's macros so that both can be
// included in one file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netlink/wire.hpp"

namespace flowscribe::conntrack {

// The nfnetlink family header that follows the netlink header (4 bytes).
inline constexpr std::size_t FAMILY_HEADER_SIZE = 4;
inline constexpr std::size_t FAMILY_OFFSET = netlink::MSG_HEADER_SIZE;
inline constexpr std::size_t MSG_ATTRS_OFFSET = netlink::MSG_HEADER_SIZE + FAMILY_HEADER_SIZE;

// nfnetlink: the high byte of the message type is the subsystem, the low byte the message.
inline constexpr std::uint8_t SUBSYS_CTNETLINK = 1;
inline constexpr std::uint8_t CT_MSG_NEW = 0;
inline constexpr std::uint8_t CT_MSG_GET = 1;
inline constexpr std::uint8_t CT_MSG_DELETE = 2;

// Top level of a conntrack message.
inline constexpr std::uint16_t ATTR_TUPLE_ORIG = 1;
inline constexpr std::uint16_t ATTR_TUPLE_REPLY = 2;
inline constexpr std::uint16_t ATTR_ZONE = 18;  // be16; absent in the default zone
inline constexpr std::uint16_t ATTR_TOP_LEVEL_HIGHEST = 18;

// Inside a tuple.
inline constexpr std::uint16_t ATTR_TUPLE_IP = 1;
inline constexpr std::uint16_t ATTR_TUPLE_PROTO = 2;
inline constexpr std::uint16_t ATTR_TUPLE_HIGHEST = 2;

// Inside the address block.
inline constexpr std::uint16_t ATTR_IP_V4_SRC = 1;
inline constexpr std::uint16_t ATTR_IP_V4_DST = 2;
inline constexpr std::uint16_t ATTR_ADDRESS_HIGHEST = 4;

// Inside the protocol block.
inline constexpr std::uint16_t ATTR_PROTO_NUM = 1;
inline constexpr std::uint16_t ATTR_PROTO_SRC_PORT = 2;
inline constexpr std::uint16_t ATTR_PROTO_DST_PORT = 3;
inline constexpr std::uint16_t ATTR_PROTO_ICMP_TYPE = 5;
inline constexpr std::uint16_t ATTR_PROTO_ICMP_CODE = 6;
inline constexpr std::uint16_t ATTR_PROTO_HIGHEST = 6;

// Multicast subscription: legacy group bit mask of the NEW (1) and DESTROY (4) groups.
inline constexpr std::uint32_t GROUP_MASK_CT_NEW = 1;
inline constexpr std::uint32_t GROUP_MASK_CT_DESTROY = 4;

}  // namespace flowscribe::conntrack
