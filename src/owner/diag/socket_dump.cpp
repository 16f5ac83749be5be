// The socket dump: one SOCK_DIAG_BY_FAMILY request with NLM_F_DUMP, answered by replies of many
// socket descriptions each (the same messages as an exact lookup's reply), then NLMSG_DONE.
#include "owner/diag/socket_dump.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "netlink/message.hpp"
#include "netlink/wire.hpp"

namespace flowscribe::owner {
namespace {

// Closing first makes a failure final: with `open` false, later next_dump_socket calls also return
// FAILED until start_socket_dump opens a new socket.
DumpStep failed(SocketDump& dump) {
    close_socket_dump(dump);
    return DumpStep::FAILED;
}

// Reads the next reply of the dump into `dump`; false when there is none to read.
bool receive_reply(SocketDump& dump) {
    // MSG_TRUNC makes recv return the datagram's full length even when it was cut to fit, so the
    // next check can tell a truncated reply from a whole one.
    const ssize_t count =
        recv(dump.fd, dump.reply.data(), dump.reply.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (count <= 0 || static_cast<std::size_t>(count) > dump.reply.size()) {
        return false;
    }
    dump.at = 0;
    dump.size = static_cast<std::size_t>(count);
    return true;
}

}  // namespace

std::size_t build_dump_request(std::uint8_t protocol, std::uint32_t sequence,
                               std::span<std::byte> out) {
    inet_diag_req_v2 request{};
    request.sdiag_family = netlink::FAMILY_INET;
    request.sdiag_protocol = protocol;
    // One bit for each state; a mask of 0 would select no sockets.
    request.idiag_states = ~0U;
    return put_diag_request(NLM_F_REQUEST | NLM_F_DUMP, sequence,
                            std::as_bytes(std::span(&request, 1)), out);
}

std::size_t build_port_dump_request(std::uint8_t protocol, std::uint16_t port,
                                    std::uint32_t sequence, std::span<std::byte> out) {
    // The filter: the local port equal to `port` passes (the next operation is its operand, and
    // a jump to the end is a pass), anything else jumps past the end, which fails it.
    struct PortFilter {
        nlattr attribute;
        inet_diag_bc_op compare;
        inet_diag_bc_op operand;
    };
    static_assert(sizeof(PortFilter) == PORT_DUMP_REQUEST_BYTES - DIAG_REQUEST_BYTES);
    // The jumps count bytes from the compare operation. With 4-byte operations the program is 8
    // bytes: `yes` = 8 lands exactly on its end, `no` = 12 lands 4 bytes beyond it.
    constexpr auto PROGRAM_BYTES = static_cast<std::uint8_t>(2 * sizeof(inet_diag_bc_op));
    struct {
        inet_diag_req_v2 request;
        PortFilter filter;
    } body{};
    static_assert(sizeof body == PORT_DUMP_REQUEST_BYTES - sizeof(nlmsghdr));
    body.request.sdiag_family = netlink::FAMILY_INET;
    body.request.sdiag_protocol = protocol;
    body.request.idiag_states = ~0U;
    body.filter.attribute = {.nla_len = sizeof(PortFilter), .nla_type = INET_DIAG_REQ_BYTECODE};
    body.filter.compare = {
        .code = INET_DIAG_BC_S_EQ,
        .yes = PROGRAM_BYTES,
        .no = static_cast<std::uint16_t>(PROGRAM_BYTES + sizeof(inet_diag_bc_op))};
    // Both jumps skip this operation, so it only carries the port, in host order, unlike the
    // big-endian ports of a socket identity.
    body.filter.operand = {.code = INET_DIAG_BC_NOP, .yes = 0, .no = port};
    return put_diag_request(NLM_F_REQUEST | NLM_F_DUMP, sequence,
                            std::as_bytes(std::span(&body, 1)), out);
}

bool start_socket_dump(SocketDump& dump, std::uint8_t protocol, std::uint16_t local_port) {
    // A dump cut short leaves replies queued on its socket: a new socket starts clean.
    if (dump.open && !dump.complete) {
        close_socket_dump(dump);
    }
    if (!dump.open) {
        const int fd = open_diag_socket();
        if (fd < 0) {
            return false;
        }
        dump.fd = fd;
        dump.open = true;
    }
    std::array<std::byte, PORT_DUMP_REQUEST_BYTES> request{};
    // Only one branch runs, so the sequence number rises by one per request. Replies to an earlier
    // request then fail the sequence check in next_dump_socket.
    const std::size_t length =
        local_port == 0 ? build_dump_request(protocol, ++dump.sequence, request)
                        : build_port_dump_request(protocol, local_port, ++dump.sequence, request);
    if (send(dump.fd, request.data(), length, MSG_DONTWAIT) != static_cast<ssize_t>(length)) {
        close_socket_dump(dump);
        return false;
    }
    // A kept socket still has `complete` set from its last dump, which would end this one at once.
    // Equal `at` and `size` make the first step receive a reply.
    dump.complete = false;
    dump.at = 0;
    dump.size = 0;
    return true;
}

DumpStep next_dump_socket(SocketDump& dump, clock::Deadline until, DiagSocket& socket) {
    for (;;) {
        if (!dump.open) {
            return DumpStep::FAILED;
        }
        if (dump.complete) {
            return DumpStep::END;
        }
        if (dump.at >= dump.size) {
            // CUT leaves the socket and the position untouched, which is what lets a later call
            // resume.
            if (clock::deadline_passed(until)) {
                return DumpStep::CUT;
            }
            if (!receive_reply(dump)) {
                return failed(dump);
            }
        }
        const std::span<const std::byte> rest =
            std::span<const std::byte>(dump.reply).subspan(dump.at, dump.size - dump.at);
        if (rest.size() < netlink::MSG_HEADER_SIZE) {
            return failed(dump);
        }
        const std::uint32_t length = netlink::read_native_u32(rest, netlink::MSG_LEN_OFFSET);
        // The lower bound keeps the body length below from wrapping under zero, the upper one
        // keeps the body inside the received bytes.
        if (length < netlink::MSG_HEADER_SIZE || length > rest.size() ||
            netlink::read_native_u32(rest, netlink::MSG_SEQUENCE_OFFSET) != dump.sequence) {
            return failed(dump);
        }
        // Moving on before the type is looked at lets a passed-over message simply loop to the
        // next. The last message may lack its padding: length 70 with 70 bytes left aligns to 72
        // and is held to 70.
        dump.at += std::min<std::size_t>(netlink::wire_align(length), rest.size());
        const std::uint16_t type = netlink::read_native_u16(rest, netlink::MSG_TYPE_OFFSET);
        const std::span<const std::byte> body =
            rest.subspan(netlink::MSG_HEADER_SIZE, length - netlink::MSG_HEADER_SIZE);
        if (type == netlink::MSG_TYPE_DONE) {
            // The socket stays open here, so the next start_socket_dump can reuse it.
            dump.complete = true;
            return DumpStep::END;
        }
        if (type == netlink::MSG_TYPE_ERROR) {
            return failed(dump);
        }
        if (type == SOCK_DIAG_BY_FAMILY && parse_diag_socket(body, socket)) {
            return DumpStep::SOCKET;
        }
    }
}

// `sockets` is written only when the list ends, so a partial count never reaches the caller. A
// socket on `address` and one on the wildcard make 2; one on another local address is not counted.
bool count_local_end_sockets(SocketDump& dump, std::uint8_t protocol, std::uint32_t address,
                             std::uint16_t port, clock::Deadline until, std::uint32_t& sockets) {
    if (!start_socket_dump(dump, protocol, port)) {
        return false;
    }
    std::uint32_t count = 0;
    DiagSocket socket;
    for (;;) {
        switch (next_dump_socket(dump, until, socket)) {
            case DumpStep::SOCKET:
                if (socket.ends.local_port == port &&
                    (socket.ends.local_addr == address || socket.ends.local_addr == 0)) {
                    ++count;
                }
                break;
            case DumpStep::END:
                sockets = count;
                return true;
            case DumpStep::CUT:
                // The count is not resumed, so the unfinished dump is dropped; after FAILED,
                // next_dump_socket has already closed it.
                close_socket_dump(dump);
                return false;
            case DumpStep::FAILED:
                return false;
        }
    }
}

// Harmless to repeat, since `open` guards the descriptor. `sequence` is kept, so numbering
// continues on the next socket.
void close_socket_dump(SocketDump& dump) {
    if (dump.open) {
        close(dump.fd);
        dump.open = false;
    }
    dump.complete = false;
    dump.at = 0;
    dump.size = 0;
}

}  // namespace flowscribe::owner
