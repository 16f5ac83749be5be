// libFuzzer target for the socket diagnostics reply parser: every input, taken as a received
// datagram (its first four bytes giving the request's sequence number), is either refused or
// read to the answer an independent reading with the kernel's own structures gives. The
// datagram sits in a heap block of exactly its size, so a read past its end shows.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "owner/diag/exact_lookup.hpp"

namespace {

namespace owner = flowscribe::owner;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The reply as the kernel's structures lay it out, read without the parser's own numbers.
owner::DiagReply reference_reply(const std::byte* data, std::size_t size, std::uint32_t sequence) {
    const owner::DiagReply refused{};
    nlmsghdr header{};
    if (size < sizeof header) {
        return refused;
    }
    std::memcpy(&header, data, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size ||
        NLMSG_ALIGN(header.nlmsg_len) < size || header.nlmsg_seq != sequence) {
        return refused;
    }
    const std::size_t body = header.nlmsg_len - sizeof header;
    if (header.nlmsg_type == NLMSG_ERROR) {
        int code = 0;
        if (body < sizeof code) {
            return refused;
        }
        std::memcpy(&code, data + sizeof header, sizeof code);
        // Errno values run from 1 to 4095; anything else is no error the kernel sends.
        if (code >= 0 || code < -4095) {
            return refused;
        }
        if (code == -ENOENT) {
            return owner::DiagReply{.status = owner::DiagStatus::NO_SOCKET};
        }
        return owner::DiagReply{.status = owner::DiagStatus::FAILED, .error = -code};
    }
    inet_diag_msg message{};
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body < sizeof message) {
        return refused;
    }
    std::memcpy(&message, data + sizeof header, sizeof message);
    if (message.idiag_family != AF_INET) {
        return refused;
    }
    owner::DiagReply reply{.status = owner::DiagStatus::FOUND};
    reply.socket.state = message.idiag_state;
    reply.socket.ends.local_addr = message.id.idiag_src[0];
    reply.socket.ends.local_port = ntohs(message.id.idiag_sport);
    reply.socket.ends.remote_addr = message.id.idiag_dst[0];
    reply.socket.ends.remote_port = ntohs(message.id.idiag_dport);
    reply.socket.inode = message.idiag_inode;
    return reply;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sequence = 0;
    if (size < sizeof sequence) {
        return 0;
    }
    std::memcpy(&sequence, data, sizeof sequence);
    const std::size_t length = size - sizeof sequence;
    const auto exact = std::make_unique<std::byte[]>(length);
    if (length > 0) {
        std::memcpy(exact.get(), data + sizeof sequence, length);
    }
    const owner::DiagReply got =
        owner::parse_diag_reply(std::span<const std::byte>(exact.get(), length), sequence);
    const owner::DiagReply expected = reference_reply(exact.get(), length, sequence);
    require(got.status == expected.status);
    if (got.status == owner::DiagStatus::FAILED) {
        require(got.error == expected.error);
    }
    if (got.status == owner::DiagStatus::FOUND) {
        require(got.socket.state == expected.socket.state &&
                got.socket.ends.local_addr == expected.socket.ends.local_addr &&
                got.socket.ends.local_port == expected.socket.ends.local_port &&
                got.socket.ends.remote_addr == expected.socket.ends.remote_addr &&
                got.socket.ends.remote_port == expected.socket.ends.remote_port &&
                got.socket.inode == expected.socket.inode);
    }
    return 0;
}
