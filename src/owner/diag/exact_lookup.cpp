// The exact socket lookup: one SOCK_DIAG_BY_FAMILY request (no dump) by a flow's four ends,
// its reply, and the rules for when the socket it names is the answer.
//
// Request and reply, headers in host byte order, ports big-endian:
//
//   0        16     17     18    19    20       24                                   72
//   +--------+------+------+-----+-----+--------+-----------------------------------+
//   | nlmsg  | fam  | prot | ext | pad | states | id: sport dport src[4] dst[4]     |
//   | hdr    | u8   | u8   | u8  | u8  | u32    |     if cookie[2]  (48 bytes)      |
//   +--------+------+------+-----+-----+--------+-----------------------------------+
//
//   0        16     17      18      19      20              68                80      84      88
//   +--------+------+-------+-------+-------+---------------+-----------------+-------+-------+
//   | nlmsg  | fam  | state | timer | retr. | id (48 bytes) | expires rqueue  | uid   | inode |
//   | hdr    | u8   | u8    | u8    | u8    |               | wqueue (u32 x3) | u32   | u32   |
//   +--------+------+-------+-------+-------+---------------+-----------------+-------+-------+
//   attributes follow; the reply's id is the socket's own: src its local end, dst its remote.
//
// The TCP request's src is the local end; the UDP request's src is the remote end (the kernel
// looks a UDP socket up as for a datagram arriving from src).

#include "owner/diag/exact_lookup.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "netlink/message.hpp"
#include "netlink/wire.hpp"

namespace flowscribe::owner {
namespace {

static_assert(DIAG_REQUEST_BYTES == sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
static_assert(netlink::MSG_HEADER_SIZE == sizeof(nlmsghdr));

// The kernel's error numbers run from 1 to this.
constexpr std::int32_t LARGEST_ERRNO = 4095;

// A reply describes one socket with a few attributes, about 130 bytes; a larger one
// counts as a failure.
constexpr std::size_t REPLY_BUFFER_SIZE = 2048;

// A socket identity's end: its port (big-endian on the wire) and the first word of its address.
void put_end(std::uint16_t port, std::uint32_t address, __be16& id_port,
             std::span<__be32, 4> id_address) {
    const std::array<std::byte, 2> be{static_cast<std::byte>(port >> 8U),
                                      static_cast<std::byte>(port & 0xffU)};
    std::memcpy(&id_port, be.data(), be.size());
    id_address[0] = address;
}

FlowEnds read_ends(const inet_diag_sockid& id) {
    FlowEnds ends;
    const auto port = [](__be16 value) {
        std::array<std::byte, 2> bytes{};
        std::memcpy(bytes.data(), &value, bytes.size());
        return netlink::read_be16(bytes, 0);
    };
    ends.local_port = port(id.idiag_sport);
    ends.remote_port = port(id.idiag_dport);
    ends.local_addr = id.idiag_src[0];
    ends.remote_addr = id.idiag_dst[0];
    return ends;
}

DiagReply failed(LookupSocket& lookup, int error) {
    close_lookup_socket(lookup);
    return DiagReply{.status = DiagStatus::FAILED, .error = error};
}

}  // namespace

std::size_t put_diag_request(std::uint16_t flags, std::uint32_t sequence,
                             std::span<const std::byte> request, std::span<std::byte> out) {
    const std::size_t length = sizeof(nlmsghdr) + request.size();
    if (out.size() < length) {
        return 0;
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(length);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.subspan(sizeof header).data(), request.data(), request.size());
    return length;
}

std::size_t build_diag_request(std::uint8_t protocol, const FlowEnds& ends, std::uint32_t sequence,
                               std::span<std::byte> out) {
    const bool tcp = protocol == netlink::PROTO_TCP;
    inet_diag_req_v2 request{};
    request.sdiag_family = netlink::FAMILY_INET;
    request.sdiag_protocol = tcp ? netlink::PROTO_TCP : netlink::PROTO_UDP;
    request.idiag_states = ~0U;
    // TCP takes the socket's own end as the source; UDP looks the socket up as for a datagram
    // arriving from the source, the remote end.
    put_end(tcp ? ends.local_port : ends.remote_port, tcp ? ends.local_addr : ends.remote_addr,
            request.id.idiag_sport, request.id.idiag_src);
    put_end(tcp ? ends.remote_port : ends.local_port, tcp ? ends.remote_addr : ends.local_addr,
            request.id.idiag_dport, request.id.idiag_dst);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return put_diag_request(NLM_F_REQUEST, sequence, std::as_bytes(std::span(&request, 1)), out);
}

DiagReply parse_diag_reply(std::span<const std::byte> datagram, std::uint32_t sequence) {
    const DiagReply refused{};
    if (datagram.size() < netlink::MSG_HEADER_SIZE) {
        return refused;
    }
    const std::uint32_t length = netlink::read_native_u32(datagram, netlink::MSG_LEN_OFFSET);
    // One message, and nothing after it but its padding.
    if (length < netlink::MSG_HEADER_SIZE || length > datagram.size() ||
        netlink::wire_align(length) < datagram.size() ||
        netlink::read_native_u32(datagram, netlink::MSG_SEQUENCE_OFFSET) != sequence) {
        return refused;
    }
    const std::span<const std::byte> message = datagram.first(length);
    const std::uint16_t type = netlink::read_native_u16(message, netlink::MSG_TYPE_OFFSET);
    const std::span<const std::byte> body = message.subspan(netlink::MSG_HEADER_SIZE);

    if (type == netlink::MSG_TYPE_ERROR) {
        if (body.size() < netlink::ERROR_CODE_SIZE) {
            return refused;
        }
        std::int32_t code = 0;
        std::memcpy(&code, body.data(), sizeof code);
        // An acknowledgement (code 0) was not asked for; a positive code is no errno, nor is one
        // past the largest the kernel has (and the most negative one could not be negated).
        if (code >= 0 || code < -LARGEST_ERRNO) {
            return refused;
        }
        if (code == -ENOENT) {
            return DiagReply{.status = DiagStatus::NO_SOCKET};
        }
        return DiagReply{.status = DiagStatus::FAILED, .error = -code};
    }
    DiagReply reply{.status = DiagStatus::FOUND};
    if (type != SOCK_DIAG_BY_FAMILY || !parse_diag_socket(body, reply.socket)) {
        return refused;
    }
    return reply;
}

bool exact_answer_holds(std::uint8_t protocol, const FlowEnds& ends, const DiagSocket& found) {
    // The table's key "00000000" matches wildcard rows, which no exact lookup stands for.
    if (ends.local_addr == 0 || found.inode == 0 || found.ends.local_addr != ends.local_addr ||
        found.ends.local_port != ends.local_port) {
        return false;
    }
    const bool to_remote =
        found.ends.remote_addr == ends.remote_addr && found.ends.remote_port == ends.remote_port;
    if (protocol == netlink::PROTO_TCP) {
        // A listener stands in for a connection the kernel does not hold (any more, or yet);
        // which row comes first then is the table's to say.
        return to_remote && found.state != TCP_LISTEN;
    }
    // An unconnected socket bound to the local end takes the flow's datagrams when none
    // connected to the remote end does; a wildcard one (caught above) is never named.
    return to_remote || (found.ends.remote_addr == 0 && found.ends.remote_port == 0);
}

bool listens_for(const FlowEnds& ends, const DiagSocket& found) {
    return found.state == TCP_LISTEN && found.inode != 0 &&
           found.ends.local_port == ends.local_port &&
           (found.ends.local_addr == ends.local_addr || found.ends.local_addr == 0);
}

DiagReply query_flow_socket(LookupSocket& lookup, std::uint8_t protocol, const FlowEnds& ends) {
    if (!lookup.open) {
        const int fd = open_diag_socket();
        if (fd < 0) {
            return DiagReply{.status = DiagStatus::FAILED, .error = errno};
        }
        lookup.fd = fd;
        lookup.open = true;
    }
    std::array<std::byte, DIAG_REQUEST_BYTES> request{};
    const std::uint32_t sequence = ++lookup.sequence;
    build_diag_request(protocol, ends, sequence, request);
    if (send(lookup.fd, request.data(), request.size(), MSG_DONTWAIT) !=
        static_cast<ssize_t>(request.size())) {
        return failed(lookup, errno);
    }
    // The kernel answers before the send returns, so the reply is queued by now or never.
    std::array<std::byte, REPLY_BUFFER_SIZE> buffer{};
    const ssize_t count = recv(lookup.fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (count < 0) {
        return failed(lookup, errno);
    }
    if (static_cast<std::size_t>(count) > buffer.size()) {
        return failed(lookup, EMSGSIZE);
    }
    const DiagReply reply = parse_diag_reply(
        std::span<const std::byte>(buffer).first(static_cast<std::size_t>(count)), sequence);
    if (reply.status == DiagStatus::REFUSED) {
        // Whatever came instead may be followed by more of it: start again on a new socket.
        close_lookup_socket(lookup);
    }
    return reply;
}

int open_diag_socket() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return -1;
    }
    // Connected to the kernel, the socket takes no datagram from any other sender.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool parse_diag_socket(std::span<const std::byte> body, DiagSocket& socket) {
    inet_diag_msg found{};
    if (body.size() < sizeof found) {
        return false;
    }
    // Copied out, not cast: the receive buffer promises no alignment for the struct.
    std::memcpy(&found, body.data(), sizeof found);
    if (found.idiag_family != netlink::FAMILY_INET) {
        return false;
    }
    socket.state = found.idiag_state;
    socket.ends = read_ends(found.id);
    // The kernel gives socket inodes 32 bits; the table prints the same number.
    socket.inode = found.idiag_inode;
    return true;
}

void close_lookup_socket(LookupSocket& lookup) {
    if (lookup.open) {
        close(lookup.fd);
        lookup.open = false;
    }
}

}  // namespace flowscribe::owner
