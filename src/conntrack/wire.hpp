// Numbers of the netlink, nfnetlink and ctnetlink wire formats that this program relies on.
// Named apart from the kernel's macros so that both can be included in one file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flowscribe::conntrack {

// Netlink message header (16 bytes) and the nfnetlink family header that follows it (4 bytes).
inline constexpr std::size_t MSG_HEADER_SIZE = 16;
inline constexpr std::size_t MSG_LEN_OFFSET = 0;
inline constexpr std::size_t MSG_TYPE_OFFSET = 4;
inline constexpr std::size_t FAMILY_HEADER_SIZE = 4;
inline constexpr std::size_t FAMILY_OFFSET = MSG_HEADER_SIZE;
inline constexpr std::size_t MSG_ATTRS_OFFSET = MSG_HEADER_SIZE + FAMILY_HEADER_SIZE;

// Whole 16-bit message types that end a datagram's walk.
inline constexpr std::uint16_t MSG_TYPE_NOOP = 1;
inline constexpr std::uint16_t MSG_TYPE_ERROR = 2;
inline constexpr std::uint16_t MSG_TYPE_DONE = 3;
inline constexpr std::uint16_t MSG_TYPE_OVERRUN = 4;

// nfnetlink: the high byte of the message type is the subsystem, the low byte the message.
inline constexpr std::uint8_t SUBSYS_CTNETLINK = 1;
inline constexpr std::uint8_t CT_MSG_NEW = 0;
inline constexpr std::uint8_t CT_MSG_GET = 1;
inline constexpr std::uint8_t CT_MSG_DELETE = 2;

inline constexpr std::uint8_t FAMILY_INET = 2;
inline constexpr std::uint8_t FAMILY_INET6 = 10;

// Attribute header (4 bytes); the number is the type with the two flag bits cleared.
inline constexpr std::size_t ATTR_HEADER_SIZE = 4;
inline constexpr std::uint16_t ATTR_NUMBER_MASK = 0x3fff;
inline constexpr std::uint16_t ATTR_FLAG_NESTED = 0x8000;
inline constexpr std::uint16_t ATTR_FLAG_NET_BYTEORDER = 0x4000;

// Messages and attributes start on 4-byte boundaries.
inline constexpr std::size_t WIRE_ALIGNMENT = 4;

// Top level of a conntrack message.
inline constexpr std::uint16_t ATTR_TUPLE_ORIG = 1;
inline constexpr std::uint16_t ATTR_TUPLE_REPLY = 2;
inline constexpr std::uint16_t ATTR_TOP_LEVEL_HIGHEST = 12;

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

// IP protocol numbers.
inline constexpr std::uint8_t PROTO_ICMP = 1;
inline constexpr std::uint8_t PROTO_TCP = 6;
inline constexpr std::uint8_t PROTO_UDP = 17;

// Multicast subscription: legacy group bit mask of the NEW (1) and DESTROY (4) groups.
inline constexpr std::uint32_t GROUP_MASK_CT_NEW = 1;
inline constexpr std::uint32_t GROUP_MASK_CT_DESTROY = 4;

}  // namespace flowscribe::conntrack
