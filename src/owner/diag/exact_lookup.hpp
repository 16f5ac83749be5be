// The exact kernel lookup: asking the kernel for the one socket of a flow, by its four
// addresses and ports, over a socket diagnostics netlink socket; the request, the reply, and
// when the answer can be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::owner {

// A flow seen from its local end. Addresses in network byte order, ports in host order.
struct FlowEnds {
    std::uint32_t local_addr{0};
    std::uint16_t local_port{0};
    std::uint32_t remote_addr{0};
    std::uint16_t remote_port{0};
};

// The socket a reply describes, in the same orders; `state` is the kernel's TCP state number
// (UDP sockets report 7 when unconnected, 1 when connected).
struct DiagSocket {
    std::uint8_t state{0};
    FlowEnds ends{};
    std::uint64_t inode{0};
};

enum class DiagStatus : std::uint8_t {
    FOUND,      // `socket` holds what the kernel found
    NO_SOCKET,  // the kernel found none (it also says so when it lacks the protocol's lookup)
    FAILED,     // the kernel refused the request; `error` holds its errno
    REFUSED,    // the bytes are not a reply to this request
};

struct DiagReply {
    DiagStatus status{DiagStatus::REFUSED};
    std::int32_t error{0};
    DiagSocket socket{};
};

inline constexpr std::size_t DIAG_REQUEST_BYTES = 72;  // netlink header and request body

// The socket the lookups are sent on, `fd` valid while `open`, and the number of the last
// request sent on it. All zero is closed.
struct LookupSocket {
    bool open{false};
    int fd{0};
    std::uint32_t sequence{0};
};

// Writes into `out` the request for the socket of `ends` under `protocol` (6 asks the TCP
// lookup, any other value the UDP one), with sequence number `sequence`, and returns its length
// (DIAG_REQUEST_BYTES). Returns 0 and writes nothing when `out` is shorter than that.
std::size_t build_diag_request(std::uint8_t protocol, const FlowEnds& ends, std::uint32_t sequence,
                               std::span<std::byte> out);

// Reads one received datagram as the reply to the request numbered `sequence`. The datagram
// must hold exactly one netlink message: a socket description (attributes after it are not
// read) or an error message. Anything else, a length that disagrees with the bytes, another
// sequence number or a family other than IPv4 gives REFUSED. Reads only within `datagram`,
// whatever its bytes, and allocates nothing.
DiagReply parse_diag_reply(std::span<const std::byte> datagram, std::uint32_t sequence);

// Whether `found`, the kernel's answer for `ends` under `protocol`, is an answer the socket
// table would give or the flow's own socket where the table's first row belongs to another
// flow. True for a TCP socket of exactly these four ends with an inode (so not a listener, a
// TIME_WAIT or request socket, or a connection not yet accepted), and for a UDP socket bound
// to exactly the local end, connected to the remote end or to nothing, with an inode. False
// otherwise, and always for a local address of 0: then only the table gives the answer.
bool exact_answer_holds(std::uint8_t protocol, const FlowEnds& ends, const DiagSocket& found);

// Sends the request for `ends` under `protocol` on `lookup` and reads the reply without
// waiting. Opens the socket (close-on-exec, connected to the kernel so that no other sender
// reaches it) on first use and keeps it; a send or receive that fails, or a reply refused,
// closes it again so that the next call starts afresh. Returns FAILED when the socket cannot be
// opened or used. Prints nothing; allocates nothing.
DiagReply query_flow_socket(LookupSocket& lookup, std::uint8_t protocol, const FlowEnds& ends);

// Whether `found`, the kernel's answer for the local end of `ends` alone (a request with no
// remote end) under TCP, is a listener that takes connections to that end: listening on exactly
// its address, or on every address, and its port, with an inode.
bool listens_for(const FlowEnds& ends, const DiagSocket& found);

// Reads the body of one socket description message (after its netlink header) into `socket`:
// its state, its ends as the socket sees them (local first) and its inode. False when the body
// is too short or describes no IPv4 socket. Attributes after the description are not read.
[[nodiscard]] bool parse_diag_socket(std::span<const std::byte> body, DiagSocket& socket);

// Writes a SOCK_DIAG_BY_FAMILY message with `flags` and `sequence` into `out`: the netlink header,
// then `request`, the request body's bytes. Returns its length (DIAG_REQUEST_BYTES for a bare
// inet_diag_req_v2); 0, writing nothing, when `out` is shorter than that.
std::size_t put_diag_request(std::uint16_t flags, std::uint32_t sequence,
                             std::span<const std::byte> request, std::span<std::byte> out);

// A socket diagnostics netlink socket, close-on-exec, connected to the kernel so that no other
// sender reaches it; -1 with errno set when it cannot be opened.
int open_diag_socket();

// Closes `lookup`'s socket if it is open; the next query opens a new one.
void close_lookup_socket(LookupSocket& lookup);

}  // namespace flowscribe::owner
