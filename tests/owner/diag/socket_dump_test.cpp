// The socket dump read from replies as the kernel sends them, flawed ones too, and a live dump
// that lists a socket of this process.
#include "owner/diag/socket_dump.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "diag_messages.hpp"
#include "netlink/wire.hpp"

namespace flowscribe::owner {
namespace {

using test::Bytes;
using test::error_reply;
using test::kernel_attributes;
using test::message;
using test::SEQUENCE;
using test::socket_body;
using test::socket_reply;

constexpr FlowEnds FIRST{.local_addr = 0x0100007fU, .local_port = 53};
constexpr FlowEnds SECOND{.local_addr = 0, .local_port = 5353};

// Lays messages end to end as in one datagram and adds no padding, so each part before another
// must be a multiple of four long. The ones used here are: 16, 20, 88 and 116 bytes.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

Bytes done() {
    return message(NLMSG_DONE, Bytes(4));
}

// `dump` as if `reply` had just been received on a socket that gives nothing more.
void hold_reply(SocketDump& dump, const Bytes& reply) {
    dump.open = true;
    // With no real socket behind it, a receive can only fail, so a test learns when the dump goes
    // beyond the held reply.
    dump.fd = -1;
    dump.sequence = SEQUENCE;
    dump.complete = false;
    // The reply must fit in the dump's own buffer, as nothing here checks its size.
    std::memcpy(dump.reply.data(), reply.data(), reply.size());
    dump.at = 0;
    dump.size = reply.size();
}

struct DumpCase {
    const char* name;
    Bytes reply;
    std::vector<std::uint64_t> inodes;  // the sockets read, in order
    DumpStep last;
};

TEST(SocketDump, ReadsTheSocketsOfAReplyUpToItsEnd) {
    // A complete message apart from its family, so inode 13 must be missing from the list while
    // the reading goes on to the next socket.
    inet_diag_msg other_family = socket_body(7, FIRST, 13);
    other_family.idiag_family = AF_INET6;
    Bytes long_message = socket_reply(socket_body(7, FIRST, 11));
    // The message is 88 bytes but claims 4000, so the dump must fail before it gives out inode 11.
    const std::uint32_t too_long = 4000;
    std::memcpy(long_message.data(), &too_long, sizeof too_long);
    const std::vector<DumpCase> cases{
        {"two sockets, then the end",
         joined({socket_reply(socket_body(7, FIRST, 11)),
                 socket_reply(socket_body(1, SECOND, 12), kernel_attributes()), done()}),
         {11, 12},
         DumpStep::END},
        {"an error message ends it",
         joined({socket_reply(socket_body(7, FIRST, 11)), error_reply(-ENOMEM)}),
         {11},
         DumpStep::FAILED},
        {"another request's reply",
         message(SOCK_DIAG_BY_FAMILY, Bytes(sizeof(inet_diag_msg)), SEQUENCE + 1),
         {},
         DumpStep::FAILED},
        {"a length past the reply", long_message, {}, DumpStep::FAILED},
        {"other messages and families passed over",
         joined({message(NLMSG_NOOP, {}), socket_reply(other_family),
                 socket_reply(socket_body(7, FIRST, 11)), done()}),
         {11},
         DumpStep::END},
        // The next reply is asked of a socket that gives none.
        {"no end in the reply", socket_reply(socket_body(7, FIRST, 11)), {11}, DumpStep::FAILED},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dump = std::make_unique<SocketDump>();
        hold_reply(*dump, c.reply);
        std::vector<std::uint64_t> inodes;
        DiagSocket socket;
        DumpStep step = DumpStep::SOCKET;
        // SOCKET is the one step that fills the socket and lets the reading go on; any other step
        // ends the loop and is kept for the check below.
        while ((step = next_dump_socket(*dump, clock::Deadline{}, socket)) == DumpStep::SOCKET) {
            inodes.push_back(socket.inode);
        }
        EXPECT_EQ(inodes, c.inodes);
        EXPECT_EQ(step, c.last);
        // A failure closes the dump, while reaching the end leaves it open for another start.
        EXPECT_EQ(dump->open, c.last != DumpStep::FAILED);
    }
}

// A deadline past stops the dump before it receives another reply, not within the one it has.
TEST(SocketDump, ADeadlineStopsItBetweenReplies) {
    const auto dump = std::make_unique<SocketDump>();
    hold_reply(*dump, socket_reply(socket_body(7, FIRST, 11)));
    const clock::Deadline past{0, false};
    DiagSocket socket;
    // The held message is given out although the deadline is past. The next call has nothing left
    // to read and must give CUT: a receive on descriptor -1 would have given FAILED, so the
    // deadline is looked at first.
    ASSERT_EQ(next_dump_socket(*dump, past, socket), DumpStep::SOCKET);
    EXPECT_EQ(socket.ends.local_port, FIRST.local_port);
    EXPECT_EQ(next_dump_socket(*dump, past, socket), DumpStep::CUT);
    // Being cut is not a failure, so the dump's socket is not closed.
    EXPECT_TRUE(dump->open);
}

TEST(SocketDump, ListsASocketOfThisProcess) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so bind picks a free one and the test cannot clash with a port in use.
    // getsockname below reads back which it was.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    struct stat info {};
    // For a socket, st_ino is the same inode number that socket diagnostics report, which ties the
    // listed entry to this descriptor.
    ASSERT_EQ(fstat(fd, &info), 0);

    const auto dump = std::make_unique<SocketDump>();
    ASSERT_TRUE(start_socket_dump(*dump, netlink::PROTO_UDP));
    bool listed = false;
    DiagSocket socket;
    DumpStep step = DumpStep::SOCKET;
    while ((step = next_dump_socket(*dump, clock::Deadline{}, socket)) == DumpStep::SOCKET) {
        // The loop does not stop at a match, because the dump has to be read to its end for the
        // END check and for the second start.
        listed = listed || (socket.inode == info.st_ino &&
                            socket.ends.local_addr == address.sin_addr.s_addr &&
                            socket.ends.local_port == ntohs(address.sin_port));
    }
    EXPECT_EQ(step, DumpStep::END);
    EXPECT_TRUE(listed);
    // A dump read to its end keeps its socket for the next.
    EXPECT_TRUE(start_socket_dump(*dump, netlink::PROTO_UDP));
    close_socket_dump(*dump);
    close(fd);
}

}  // namespace
}  // namespace flowscribe::owner
