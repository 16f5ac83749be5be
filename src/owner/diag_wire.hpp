// Numbers of the socket diagnostics wire format (sock_diag, inet_diag) that the exact socket
// lookup relies on. Named apart from the kernel's macros so that both can be included in one file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flowscribe::owner {

// Netlink header fields the request fills and the reply is checked by, past the length and
// type that conntrack's wire numbers already give.
inline constexpr std::size_t MSG_FLAGS_OFFSET = 6;
inline constexpr std::size_t MSG_SEQUENCE_OFFSET = 8;
inline constexpr std::uint16_t MSG_FLAG_REQUEST = 1;

// The one message type of the family: a request, and the reply that describes one socket.
inline constexpr std::uint16_t DIAG_MSG_BY_FAMILY = 20;

// An error message carries the negative errno first, then the header of the request.
inline constexpr std::size_t ERROR_CODE_OFFSET = 16;
inline constexpr std::size_t ERROR_CODE_SIZE = 4;

// The request body (inet_diag_req_v2), after the netlink header.
inline constexpr std::size_t DIAG_REQUEST_SIZE = 56;
inline constexpr std::size_t REQUEST_FAMILY_OFFSET = 0;
inline constexpr std::size_t REQUEST_PROTOCOL_OFFSET = 1;
inline constexpr std::size_t REQUEST_STATES_OFFSET = 4;
inline constexpr std::size_t REQUEST_ID_OFFSET = 8;

// The socket identity (inet_diag_sockid), inside the request and inside the reply. Ports are
// big-endian; each address field holds four words, of which IPv4 uses the first.
inline constexpr std::size_t ID_SRC_PORT_OFFSET = 0;
inline constexpr std::size_t ID_DST_PORT_OFFSET = 2;
inline constexpr std::size_t ID_SRC_ADDR_OFFSET = 4;
inline constexpr std::size_t ID_DST_ADDR_OFFSET = 20;
inline constexpr std::size_t ID_INTERFACE_OFFSET = 36;
inline constexpr std::size_t ID_COOKIE_OFFSET = 40;
inline constexpr std::size_t ID_COOKIE_SIZE = 8;
inline constexpr std::size_t ID_SIZE = 48;

// The cookie value that asks for whatever socket the identity finds.
inline constexpr std::uint32_t DIAG_ANY_COOKIE = 0xffffffffU;
inline constexpr std::uint32_t DIAG_ALL_STATES = 0xffffffffU;

// The reply body (inet_diag_msg), after the netlink header; attributes may follow it.
inline constexpr std::size_t DIAG_REPLY_SIZE = 72;
inline constexpr std::size_t REPLY_FAMILY_OFFSET = 0;
inline constexpr std::size_t REPLY_STATE_OFFSET = 1;
inline constexpr std::size_t REPLY_ID_OFFSET = 4;
inline constexpr std::size_t REPLY_INODE_OFFSET = 68;

// TCP states as the kernel numbers them (the table's "st" column shows the same numbers).
inline constexpr std::uint8_t TCP_STATE_ESTABLISHED = 1;
inline constexpr std::uint8_t TCP_STATE_SYN_RECV = 3;
inline constexpr std::uint8_t TCP_STATE_TIME_WAIT = 6;
inline constexpr std::uint8_t TCP_STATE_CLOSE = 7;
inline constexpr std::uint8_t TCP_STATE_LISTEN = 10;

}  // namespace flowscribe::owner
