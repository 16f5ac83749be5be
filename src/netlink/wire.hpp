// Numbers of the netlink wire format that both families this program speaks rely on (netfilter's
// conntrack events and socket diagnostics), and the address family and IP protocol numbers their
// messages carry. Named apart from the kernel's macros so that both can be included in one file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flowscribe::netlink {

// Message header (nlmsghdr, 16 bytes), in the host's byte order.
inline constexpr std::size_t MSG_HEADER_SIZE = 16;
inline constexpr std::size_t MSG_LEN_OFFSET = 0;
inline constexpr std::size_t MSG_TYPE_OFFSET = 4;
inline constexpr std::size_t MSG_SEQUENCE_OFFSET = 8;

// Whole 16-bit message types of netlink itself.
inline constexpr std::uint16_t MSG_TYPE_NOOP = 1;
inline constexpr std::uint16_t MSG_TYPE_ERROR = 2;
inline constexpr std::uint16_t MSG_TYPE_DONE = 3;
inline constexpr std::uint16_t MSG_TYPE_OVERRUN = 4;

// An error message carries the negative errno first, then the header of the request.
inline constexpr std::size_t ERROR_CODE_SIZE = 4;

// Attribute header (nlattr, 4 bytes): its length, then its type; the number is the type with
// the two flag bits cleared.
inline constexpr std::size_t ATTR_HEADER_SIZE = 4;
inline constexpr std::size_t ATTR_TYPE_OFFSET = 2;
inline constexpr std::uint16_t ATTR_NUMBER_MASK = 0x3fff;
inline constexpr std::uint16_t ATTR_FLAG_NESTED = 0x8000;
inline constexpr std::uint16_t ATTR_FLAG_NET_BYTEORDER = 0x4000;

// Messages and attributes start on 4-byte boundaries.
inline constexpr std::size_t WIRE_ALIGNMENT = 4;

// Address families and IP protocol numbers.
inline constexpr std::uint8_t FAMILY_INET = 2;
inline constexpr std::uint8_t FAMILY_INET6 = 10;
inline constexpr std::uint8_t PROTO_ICMP = 1;
inline constexpr std::uint8_t PROTO_TCP = 6;
inline constexpr std::uint8_t PROTO_UDP = 17;

}  // namespace flowscribe::netlink
