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

#include "owner/exact_lookup.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "conntrack/decoder.hpp"
#include "conntrack/wire.hpp"
#include "owner/diag_wire.hpp"
#include "owner/reach.hpp"

namespace flowscribe::owner {
namespace {

static_assert(DIAG_REQUEST_BYTES == conntrack::MSG_HEADER_SIZE + DIAG_REQUEST_SIZE);
static_assert(ID_COOKIE_OFFSET + ID_COOKIE_SIZE == ID_SIZE);
static_assert(REQUEST_ID_OFFSET + ID_SIZE == DIAG_REQUEST_SIZE);
static_assert(REPLY_ID_OFFSET + ID_SIZE < REPLY_INODE_OFFSET);

// The kernel's error numbers run from 1 to this.
constexpr std::int32_t LARGEST_ERRNO = 4095;

// A reply describes one socket with a few attributes, about 130 bytes; a larger one
// counts as a failure.
constexpr std::size_t REPLY_BUFFER_SIZE = 2048;

// The process's lookup socket, -1 while closed, and the number of the last request sent.
int diag_fd = -1;
std::uint32_t diag_sequence = 0;

void put_native_u32(std::span<std::byte> out, std::size_t offset, std::uint32_t value) {
    std::memcpy(out.subspan(offset, sizeof value).data(), &value, sizeof value);
}

void put_native_u16(std::span<std::byte> out, std::size_t offset, std::uint16_t value) {
    std::memcpy(out.subspan(offset, sizeof value).data(), &value, sizeof value);
}

void put_be16(std::span<std::byte> out, std::size_t offset, std::uint16_t value) {
    out[offset] = static_cast<std::byte>(value >> 8U);
    out[offset + 1] = static_cast<std::byte>(value & 0xffU);
}

std::uint16_t read_be16(std::span<const std::byte> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) << 8U |
                                      std::to_integer<unsigned>(bytes[offset + 1]));
}

// One end of the identity: its port and the first word of its address.
void put_end(std::span<std::byte> id, std::size_t port_offset, std::size_t addr_offset,
             std::uint16_t port, std::uint32_t address) {
    put_be16(id, port_offset, port);
    std::memcpy(id.subspan(addr_offset, sizeof address).data(), &address, sizeof address);
}

FlowEnds read_ends(std::span<const std::byte> id) {
    FlowEnds ends;
    ends.local_port = read_be16(id, ID_SRC_PORT_OFFSET);
    ends.remote_port = read_be16(id, ID_DST_PORT_OFFSET);
    std::memcpy(&ends.local_addr, id.subspan(ID_SRC_ADDR_OFFSET, 4).data(), 4);
    std::memcpy(&ends.remote_addr, id.subspan(ID_DST_ADDR_OFFSET, 4).data(), 4);
    return ends;
}

std::size_t wire_align(std::size_t length) {
    return (length + conntrack::WIRE_ALIGNMENT - 1) & ~(conntrack::WIRE_ALIGNMENT - 1);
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

DiagReply failed(int error) {
    close_diag_socket();
    return DiagReply{.status = DiagStatus::FAILED, .error = error};
}

}  // namespace

std::size_t build_diag_request(std::uint8_t protocol, const FlowEnds& ends, std::uint32_t sequence,
                               std::span<std::byte> out) {
    if (out.size() < DIAG_REQUEST_BYTES) {
        return 0;
    }
    const std::span<std::byte> request = out.first(DIAG_REQUEST_BYTES);
    std::fill(request.begin(), request.end(), std::byte{0});
    put_native_u32(request, conntrack::MSG_LEN_OFFSET, DIAG_REQUEST_BYTES);
    put_native_u16(request, conntrack::MSG_TYPE_OFFSET, DIAG_MSG_BY_FAMILY);
    put_native_u16(request, MSG_FLAGS_OFFSET, MSG_FLAG_REQUEST);
    put_native_u32(request, MSG_SEQUENCE_OFFSET, sequence);

    const bool tcp = protocol == conntrack::PROTO_TCP;
    const std::span<std::byte> body = request.subspan(conntrack::MSG_HEADER_SIZE);
    body[REQUEST_FAMILY_OFFSET] = std::byte{conntrack::FAMILY_INET};
    body[REQUEST_PROTOCOL_OFFSET] =
        static_cast<std::byte>(tcp ? conntrack::PROTO_TCP : conntrack::PROTO_UDP);
    put_native_u32(body, REQUEST_STATES_OFFSET, DIAG_ALL_STATES);

    const std::span<std::byte> id = body.subspan(REQUEST_ID_OFFSET, ID_SIZE);
    const std::uint16_t src_port = tcp ? ends.local_port : ends.remote_port;
    const std::uint32_t src_addr = tcp ? ends.local_addr : ends.remote_addr;
    const std::uint16_t dst_port = tcp ? ends.remote_port : ends.local_port;
    const std::uint32_t dst_addr = tcp ? ends.remote_addr : ends.local_addr;
    put_end(id, ID_SRC_PORT_OFFSET, ID_SRC_ADDR_OFFSET, src_port, src_addr);
    put_end(id, ID_DST_PORT_OFFSET, ID_DST_ADDR_OFFSET, dst_port, dst_addr);
    put_native_u32(id, ID_COOKIE_OFFSET, DIAG_ANY_COOKIE);
    put_native_u32(id, ID_COOKIE_OFFSET + 4, DIAG_ANY_COOKIE);
    return DIAG_REQUEST_BYTES;
}

DiagReply parse_diag_reply(std::span<const std::byte> datagram, std::uint32_t sequence) {
    const DiagReply refused{};
    if (datagram.size() < conntrack::MSG_HEADER_SIZE) {
        return refused;
    }
    const std::uint32_t length = conntrack::read_native_u32(datagram, conntrack::MSG_LEN_OFFSET);
    // One message, and nothing after it but its padding.
    if (length < conntrack::MSG_HEADER_SIZE || length > datagram.size() ||
        wire_align(length) < datagram.size() ||
        conntrack::read_native_u32(datagram, MSG_SEQUENCE_OFFSET) != sequence) {
        return refused;
    }
    const std::span<const std::byte> message = datagram.first(length);
    const std::uint16_t type = conntrack::read_native_u16(message, conntrack::MSG_TYPE_OFFSET);
    const std::span<const std::byte> body = message.subspan(conntrack::MSG_HEADER_SIZE);

    if (type == conntrack::MSG_TYPE_ERROR) {
        if (body.size() < ERROR_CODE_SIZE) {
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
    if (type != DIAG_MSG_BY_FAMILY || body.size() < DIAG_REPLY_SIZE ||
        std::to_integer<std::uint8_t>(body[REPLY_FAMILY_OFFSET]) != conntrack::FAMILY_INET) {
        return refused;
    }
    DiagReply reply{.status = DiagStatus::FOUND};
    reply.socket.state = std::to_integer<std::uint8_t>(body[REPLY_STATE_OFFSET]);
    reply.socket.ends = read_ends(body.subspan(REPLY_ID_OFFSET, ID_SIZE));
    // The kernel gives socket inodes 32 bits; the table prints the same number.
    reply.socket.inode = conntrack::read_native_u32(body, REPLY_INODE_OFFSET);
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
    if (protocol == conntrack::PROTO_TCP) {
        // A listener stands in for a connection the kernel does not hold (any more, or yet);
        // which row comes first then is the table's to say.
        return to_remote && found.state != TCP_STATE_LISTEN;
    }
    // An unconnected socket bound to the local end takes the flow's datagrams when none
    // connected to the remote end does; a wildcard one (caught above) is never named.
    return to_remote || (found.ends.remote_addr == 0 && found.ends.remote_port == 0);
}

bool awaits_accept(const FlowEnds& ends, const DiagSocket& found) {
    const bool own = ends.local_addr != 0 && found.ends.local_addr == ends.local_addr &&
                     found.ends.local_port == ends.local_port &&
                     found.ends.remote_addr == ends.remote_addr &&
                     found.ends.remote_port == ends.remote_port;
    return own && found.inode == 0 &&
           (found.state == TCP_STATE_SYN_RECV || found.state == TCP_STATE_ESTABLISHED);
}

bool wait_for_accept(const FlowEnds& ends, std::int64_t until_ns, std::uint64_t& inode) {
    const std::int64_t deadline = std::min(until_ns, monotonic_ns() + ACCEPT_WAIT_NS);
    for (;;) {
        const timespec pause{0, ACCEPT_POLL_NS};
        nanosleep(&pause, nullptr);
        const DiagReply reply = query_flow_socket(conntrack::PROTO_TCP, ends);
        if (reply.status != DiagStatus::FOUND) {
            return false;
        }
        if (exact_answer_holds(conntrack::PROTO_TCP, ends, reply.socket)) {
            inode = reply.socket.inode;
            return true;
        }
        if (!awaits_accept(ends, reply.socket) || monotonic_ns() >= deadline) {
            return false;
        }
    }
}

PortSharing udp_port_sharing(int pid_fd, std::int32_t fd, std::uint64_t inode) {
    if (pid_fd < 0 || fd < 0) {
        return PortSharing::UNKNOWN;
    }
    // Called directly: the C library's wrapper is newer than some systems' libraries.
    const auto copy = static_cast<int>(syscall(SYS_pidfd_getfd, pid_fd, fd, 0));
    if (copy < 0) {
        return PortSharing::UNKNOWN;
    }
    struct stat info {};
    int reuse_address = 1;
    int reuse_port = 1;
    socklen_t size = sizeof reuse_address;
    const bool same = fstat(copy, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode;
    const bool read = same &&
                      getsockopt(copy, SOL_SOCKET, SO_REUSEADDR, &reuse_address, &size) == 0 &&
                      getsockopt(copy, SOL_SOCKET, SO_REUSEPORT, &reuse_port, &size) == 0;
    close(copy);
    if (!read) {
        return PortSharing::UNKNOWN;
    }
    return reuse_address == 0 && reuse_port == 0 ? PortSharing::UNSHARED : PortSharing::SHARED;
}

DiagReply query_flow_socket(std::uint8_t protocol, const FlowEnds& ends) {
    if (diag_fd < 0) {
        diag_fd = open_diag_socket();
        if (diag_fd < 0) {
            return DiagReply{.status = DiagStatus::FAILED, .error = errno};
        }
    }
    std::array<std::byte, DIAG_REQUEST_BYTES> request{};
    const std::uint32_t sequence = ++diag_sequence;
    build_diag_request(protocol, ends, sequence, request);
    if (send(diag_fd, request.data(), request.size(), MSG_DONTWAIT) !=
        static_cast<ssize_t>(request.size())) {
        return failed(errno);
    }
    // The kernel answers before the send returns, so the reply is queued by now or never.
    std::array<std::byte, REPLY_BUFFER_SIZE> buffer{};
    const ssize_t count = recv(diag_fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (count < 0) {
        return failed(errno);
    }
    if (static_cast<std::size_t>(count) > buffer.size()) {
        return failed(EMSGSIZE);
    }
    const DiagReply reply = parse_diag_reply(
        std::span<const std::byte>(buffer).first(static_cast<std::size_t>(count)), sequence);
    if (reply.status == DiagStatus::REFUSED) {
        // Whatever came instead may be followed by more of it: start again on a new socket.
        close_diag_socket();
    }
    return reply;
}

void close_diag_socket() {
    if (diag_fd >= 0) {
        close(diag_fd);
        diag_fd = -1;
    }
}

}  // namespace flowscribe::owner
