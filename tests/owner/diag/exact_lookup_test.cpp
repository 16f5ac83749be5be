// The exact lookup's request bytes, its reply parser over well-formed, flawed and random bytes,
// and the rules for when its answer stands. The kernel's own structures build the fixtures.
#include "owner/diag/exact_lookup.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag_messages.hpp"
#include "netlink/wire.hpp"
#include "support/ipv4_text.hpp"

namespace flowscribe::owner {
namespace {

using flowscribe::test::ipv4;
using netlink::PROTO_TCP;
using netlink::PROTO_UDP;
using test::Bytes;
using test::error_reply;
using test::kernel_attributes;
using test::message;
using test::socket_body;
using test::socket_reply;

using test::SEQUENCE;

// 10.0.0.1:1000 and 10.0.0.2:2000, the flow most cases ask about.
const FlowEnds ENDS{.local_addr = htonl(0x0a000001U),
                    .local_port = 1000,
                    .remote_addr = htonl(0x0a000002U),
                    .remote_port = 2000};

// Relies on nlmsg_len being the first field of the netlink header. Only the claimed length
// changes; the bytes themselves stay as many as they were, so the two can be made to disagree.
Bytes with_length(Bytes bytes, std::uint32_t length) {
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The position counts from the start of the datagram, header included, and must lie inside it, as
// the index is not checked.
Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = std::byte{value};
    return bytes;
}

// A reply's length that is not a multiple of four, followed by its padding.
Bytes padded_reply() {
    // One attribute byte makes the message 16 + 72 + 1 = 89 bytes long. The resize then brings the
    // buffer to 92, while nlmsg_len still says 89, so the parser has to accept up to three bytes
    // after the message as padding.
    Bytes bytes = socket_reply(socket_body(TCP_ESTABLISHED, ENDS, 5), Bytes{std::byte{1}});
    bytes.resize(NLMSG_ALIGN(bytes.size()));
    return bytes;
}

// One datagram and what the parser must make of it. The error is a positive errno, given for
// FAILED alone; every other status must come with 0, which is why most rows leave it out.
struct ReplyCase {
    const char* name;
    Bytes datagram;
    DiagStatus status;
    std::int32_t error{0};
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure, where it would
// otherwise dump the bytes of the whole struct.
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

// The flawed rows mostly spoil a single thing in a good reply of 88 bytes. LengthBeyondDatagram
// claims 92, LengthBelowHeader claims 15, and BodyOneByteShort is rebuilt by message(), so its
// length of 87 is true and the body's size is what rules it out. A second message after the first
// is refused too, whether it is a socket or an error, since an exact lookup has one answer.
std::vector<ReplyCase> reply_cases() {
    const Bytes plain = socket_reply(socket_body(TCP_ESTABLISHED, ENDS, 5));
    // The family's place in the whole datagram, past the netlink header, for the row that turns an
    // IPv4 reply into an IPv6 one.
    const std::size_t family_at = NLMSG_HDRLEN + offsetof(inet_diag_msg, idiag_family);
    // The kernel sends errors as negative errno values. Here -ENOENT means no socket, other codes
    // down to -4095 are failures reported with the sign turned, so -4095 gives 4095, and 0,
    // positive codes and anything from -4096 down are refused. The most negative value has a row
    // of its own because negating it would overflow 32 bits.
    return {
        {"Socket", plain, DiagStatus::FOUND},
        {"SocketWithAttributes",
         socket_reply(socket_body(TCP_ESTABLISHED, ENDS, 5), kernel_attributes()),
         DiagStatus::FOUND},
        {"SocketWithPadding", padded_reply(), DiagStatus::FOUND},
        {"NoSuchSocket", error_reply(-ENOENT), DiagStatus::NO_SOCKET},
        {"Refusal", error_reply(-EPERM), DiagStatus::FAILED, EPERM},
        {"ErrorCodeOnly", error_reply(-EINVAL, 4), DiagStatus::FAILED, EINVAL},
        {"Acknowledgement", error_reply(0), DiagStatus::REFUSED},
        {"PositiveErrorCode", error_reply(3), DiagStatus::REFUSED},
        {"LargestErrorCode", error_reply(-4095), DiagStatus::FAILED, 4095},
        {"ErrorCodeBeyondErrno", error_reply(-4096), DiagStatus::REFUSED},
        {"MostNegativeErrorCode", error_reply(std::numeric_limits<std::int32_t>::min()),
         DiagStatus::REFUSED},
        {"ErrorWithoutCode", error_reply(-EPERM, 3), DiagStatus::REFUSED},
        {"OtherSequence", message(SOCK_DIAG_BY_FAMILY, Bytes(sizeof(inet_diag_msg)), 76),
         DiagStatus::REFUSED},
        {"OtherType", message(NLMSG_DONE, Bytes(sizeof(inet_diag_msg))), DiagStatus::REFUSED},
        {"BodyOneByteShort",
         message(SOCK_DIAG_BY_FAMILY, Bytes(plain.begin() + NLMSG_HDRLEN, plain.end() - 1)),
         DiagStatus::REFUSED},
        {"Ipv6Socket", with_byte(plain, family_at, AF_INET6), DiagStatus::REFUSED},
        {"LengthBeyondDatagram", with_length(plain, static_cast<std::uint32_t>(plain.size() + 4)),
         DiagStatus::REFUSED},
        {"LengthBelowHeader", with_length(plain, NLMSG_HDRLEN - 1), DiagStatus::REFUSED},
        {"LengthOfHeaderOnly", with_length(plain, NLMSG_HDRLEN), DiagStatus::REFUSED},
        {"TwoMessages", joined(plain, plain), DiagStatus::REFUSED},
        {"ErrorAfterSocket", joined(plain, error_reply(-ENOENT)), DiagStatus::REFUSED},
        {"HeaderCutShort", Bytes(plain.begin(), plain.begin() + NLMSG_HDRLEN - 1),
         DiagStatus::REFUSED},
        {"Empty", Bytes{}, DiagStatus::REFUSED},
    };
}

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, GivesStatus) {
    const ReplyCase& c = GetParam();
    const DiagReply reply = parse_diag_reply(c.datagram, SEQUENCE);
    EXPECT_EQ(reply.status, c.status);
    // Checked for every status, so a refused or found reply that leaves a stray error code fails
    // here.
    EXPECT_EQ(reply.error, c.error);
    // The socket's fields are compared only for a found reply; the other rows say nothing about
    // what they hold. Every found row is built from ENDS and inode 5, so these values need no
    // place in the table.
    if (c.status == DiagStatus::FOUND) {
        EXPECT_EQ(reply.socket.state, TCP_ESTABLISHED);
        EXPECT_EQ(reply.socket.ends.local_addr, ENDS.local_addr);
        EXPECT_EQ(reply.socket.ends.local_port, ENDS.local_port);
        EXPECT_EQ(reply.socket.ends.remote_addr, ENDS.remote_addr);
        EXPECT_EQ(reply.socket.ends.remote_port, ENDS.remote_port);
        EXPECT_EQ(reply.socket.inode, 5U);
    }
}

// The case names become part of the test names, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, ::testing::ValuesIn(reply_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ParseDiagReply, ReadsEveryFieldItNeeds) {
    // Each field gets a value of its own, and both ports have two different bytes, so swapped ends
    // or a missed byte swap show: 0x0102 read without the swap on a little-endian machine would be
    // 0x0201.
    const FlowEnds ends{.local_addr = ipv4("192.168.7.9"),
                        .local_port = 0xfedc,
                        .remote_addr = ipv4("172.16.254.3"),
                        .remote_port = 0x0102};
    // The inode is above the signed 32-bit range, so a conversion through a signed type would
    // change it.
    const DiagReply reply =
        parse_diag_reply(socket_reply(socket_body(TCP_SYN_RECV, ends, 0xfffffffeU)), SEQUENCE);
    ASSERT_EQ(reply.status, DiagStatus::FOUND);
    EXPECT_EQ(reply.socket.state, TCP_SYN_RECV);
    EXPECT_EQ(reply.socket.ends.local_addr, ends.local_addr);
    EXPECT_EQ(reply.socket.ends.local_port, ends.local_port);
    EXPECT_EQ(reply.socket.ends.remote_addr, ends.remote_addr);
    EXPECT_EQ(reply.socket.ends.remote_port, ends.remote_port);
    EXPECT_EQ(reply.socket.inode, 0xfffffffeU);
}

// What a found reply must agree with, read straight from the bytes with the kernel's layout.
void expect_consistent(const Bytes& bytes, const DiagReply& reply) {
    if (reply.status != DiagStatus::FOUND) {
        return;
    }
    nlmsghdr header{};
    inet_diag_msg body{};
    // Must come before the copies below, which read 88 bytes. A failed ASSERT returns from this
    // helper only, so the caller has to look for failures itself.
    ASSERT_GE(bytes.size(), NLMSG_HDRLEN + sizeof body);
    std::memcpy(&header, bytes.data(), sizeof header);
    std::memcpy(&body, bytes.data() + NLMSG_HDRLEN, sizeof body);
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_seq, SEQUENCE);
    // A found reply's claimed length must cover the header and the full body, yet stay within the
    // bytes received.
    EXPECT_GE(header.nlmsg_len, NLMSG_HDRLEN + sizeof body);
    EXPECT_LE(header.nlmsg_len, bytes.size());
    EXPECT_EQ(body.idiag_family, AF_INET);
    EXPECT_EQ(reply.socket.state, body.idiag_state);
    EXPECT_EQ(reply.socket.ends.local_port, ntohs(body.id.idiag_sport));
    EXPECT_EQ(reply.socket.ends.remote_port, ntohs(body.id.idiag_dport));
    EXPECT_EQ(reply.socket.ends.local_addr, body.id.idiag_src[0]);
    EXPECT_EQ(reply.socket.ends.remote_addr, body.id.idiag_dst[0]);
    EXPECT_EQ(reply.socket.inode, body.idiag_inode);
}

// Random bytes, and well-formed replies cut anywhere or with random bytes overwritten, stay
// inside their buffers (the sanitizer builds see to that) and are refused or read as they stand.
TEST(ParseDiagReply, RandomAndMutatedBytesStayInBounds) {
    // One reply that reads as a socket and one that reads as an error, so that the mutations start
    // from both paths of the parser.
    const std::vector<Bytes> valid = {
        socket_reply(socket_body(TCP_ESTABLISHED, ENDS, 5), kernel_attributes()),
        error_reply(-ENOENT),
    };
    for (const Bytes& bytes : valid) {
        // Stops one short of the full size, because the whole message is valid. Any shorter prefix
        // either cuts the header or leaves nlmsg_len larger than the bytes present, so it must be
        // refused.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(parse_diag_reply(prefix, SEQUENCE).status, DiagStatus::REFUSED) << cut;
        }
    }
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible.
    std::mt19937 random(20261224U);
    // Gives a number from 0 to bound - 1. The bound must not be 0, as the subtraction would wrap
    // round to the largest size.
    const auto below = [&random](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    constexpr int CASES = 20000;
    for (int i = 0; i < CASES; ++i) {
        Bytes bytes;
        // A quarter of the cases are pure noise of 0 to 199 bytes. Noise rarely gets past the
        // header checks, so the other three quarters start from a valid reply to reach deeper.
        if (i % 4 == 0) {
            bytes.resize(below(200));
            for (std::byte& b : bytes) {
                b = static_cast<std::byte>(below(256));
            }
        } else {
            bytes = valid[below(valid.size())];
            // One to four bytes are overwritten. A place may be hit twice or get the value it had,
            // so some replies stay valid, and expect_consistent() allows for that.
            for (std::size_t flips = 1 + below(4); flips > 0; --flips) {
                bytes[below(bytes.size())] = static_cast<std::byte>(below(256));
            }
            // The new size runs from 0 to seven bytes more than before: a 36-byte error reply ends
            // up with 0 to 43 bytes, cut short or followed by zeros.
            bytes.resize(below(bytes.size() + 8));
        }
        // Exactly as long as it is, so that a read past the end is a read past the heap block.
        const std::vector<std::byte> exact(bytes.begin(), bytes.end());
        const DiagReply reply = parse_diag_reply(exact, SEQUENCE);
        expect_consistent(exact, reply);
        // Stops at the first bad case and names it, instead of repeating the failure through the
        // remaining thousands.
        if (::testing::Test::HasFailure()) {
            FAIL() << "case " << i;
        }
    }
}

TEST(BuildDiagRequest, TcpAsksForTheLocalEndAsSource) {
    std::array<std::byte, DIAG_REQUEST_BYTES> out{};
    // An ASSERT, since the copies below would otherwise check bytes that were never written.
    ASSERT_EQ(build_diag_request(PROTO_TCP, ENDS, 9, out), DIAG_REQUEST_BYTES);
    nlmsghdr header{};
    inet_diag_req_v2 request{};
    // Copied out rather than cast, because a byte array need not be aligned for the kernel's
    // structures.
    std::memcpy(&header, out.data(), sizeof header);
    std::memcpy(&request, out.data() + NLMSG_HDRLEN, sizeof request);
    EXPECT_EQ(header.nlmsg_len, NLMSG_LENGTH(sizeof request));
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);  // no dump, no acknowledgement
    EXPECT_EQ(header.nlmsg_seq, 9U);
    EXPECT_EQ(header.nlmsg_pid, 0U);
    EXPECT_EQ(request.sdiag_family, AF_INET);
    EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
    // No extensions are asked for, as the lookup needs only the fields of the fixed body.
    EXPECT_EQ(request.idiag_ext, 0);
    EXPECT_EQ(request.id.idiag_sport, htons(1000));
    EXPECT_EQ(request.id.idiag_dport, htons(2000));
    EXPECT_EQ(request.id.idiag_src[0], ENDS.local_addr);
    EXPECT_EQ(request.id.idiag_dst[0], ENDS.remote_addr);
    // The address arrays have four words to fit IPv6. An IPv4 address uses the first, and the rest
    // must be zero.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(request.id.idiag_src[i], 0U);
        EXPECT_EQ(request.id.idiag_dst[i], 0U);
    }
    EXPECT_EQ(request.id.idiag_if, 0U);
    // Both cookie words must carry this value, which tells the kernel not to compare cookies. A
    // zero would be taken as a cookie to match.
    EXPECT_EQ(request.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(request.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

TEST(BuildDiagRequest, UdpAsksForTheRemoteEndAsSource) {
    for (const std::uint8_t protocol : {PROTO_UDP, std::uint8_t{132}}) {
        // Three bytes more than needed, to show that the result is the request's length and not
        // the buffer's.
        std::array<std::byte, DIAG_REQUEST_BYTES + 3> out{};
        ASSERT_EQ(build_diag_request(protocol, ENDS, 9, out), DIAG_REQUEST_BYTES);
        inet_diag_req_v2 request{};
        std::memcpy(&request, out.data() + NLMSG_HDRLEN, sizeof request);
        EXPECT_EQ(request.sdiag_protocol, IPPROTO_UDP);
        EXPECT_EQ(request.id.idiag_sport, htons(2000));
        EXPECT_EQ(request.id.idiag_dport, htons(1000));
        EXPECT_EQ(request.id.idiag_src[0], ENDS.remote_addr);
        EXPECT_EQ(request.id.idiag_dst[0], ENDS.local_addr);
        EXPECT_EQ(out[DIAG_REQUEST_BYTES], std::byte{0});  // nothing written past the request
    }
}

TEST(BuildDiagRequest, ShortBufferGetsNothing) {
    std::array<std::byte, DIAG_REQUEST_BYTES - 1> out{};
    // Filled with a value other than zero, so that even clearing the buffer before giving up would
    // be noticed.
    out.fill(std::byte{0xaa});
    EXPECT_EQ(build_diag_request(PROTO_TCP, ENDS, 9, out), 0U);
    for (const std::byte b : out) {
        EXPECT_EQ(b, std::byte{0xaa});
    }
}

// A flow asked about, the socket the kernel answered with, and whether that socket may be taken as
// the flow's own.
struct AnswerCase {
    const char* name;
    std::uint8_t protocol;
    FlowEnds asked;
    DiagSocket found;
    bool holds;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

FlowEnds ends_with(std::uint32_t local_addr, std::uint16_t local_port, std::uint32_t remote_addr,
                   std::uint16_t remote_port) {
    return FlowEnds{.local_addr = local_addr,
                    .local_port = local_port,
                    .remote_addr = remote_addr,
                    .remote_port = remote_port};
}

// For TCP an answer holds when all four ends match, the inode is not 0 and the local address is
// not 0. The state does not decide by itself: connecting and closing sockets hold, while the
// listeners fail on their zero remote end, and the request and time-wait rows on their inode of 0.
std::vector<AnswerCase> answer_cases() {
    const std::uint32_t local = ENDS.local_addr;
    const std::uint32_t remote = ENDS.remote_addr;
    const FlowEnds bound_only = ends_with(local, 1000, 0, 0);
    const FlowEnds wildcard = ends_with(0, 1000, 0, 0);
    // Differs from ENDS in the last digit of the remote port alone, so a check that compared just
    // the addresses would let it through.
    const FlowEnds other_remote = ends_with(local, 1000, remote, 2001);
    // Used as both the question and the answer: the ends agree fully, yet a zero local address
    // still makes the answer not hold.
    const FlowEnds zero_local = ends_with(0, 1000, remote, 2000);
    // UDP also accepts an unconnected socket, one whose remote address and port are both 0, if it
    // is bound to the flow's own local address and port. A half-set remote end such as 0 with port
    // 2000 does not count as unconnected, and a wildcard bind does not hold. Protocol 132 follows
    // the UDP rule.
    return {
        {"TcpConnection", PROTO_TCP, ENDS, {TCP_ESTABLISHED, ENDS, 5}, true},
        {"TcpConnecting", PROTO_TCP, ENDS, {TCP_SYN_SENT, ENDS, 5}, true},
        {"TcpClosing", PROTO_TCP, ENDS, {TCP_FIN_WAIT1, ENDS, 5}, true},
        {"TcpNotYetAccepted", PROTO_TCP, ENDS, {TCP_ESTABLISHED, ENDS, 0}, false},
        {"TcpRequestSocket", PROTO_TCP, ENDS, {TCP_SYN_RECV, ENDS, 0}, false},
        {"TcpTimeWait", PROTO_TCP, ENDS, {TCP_TIME_WAIT, ENDS, 0}, false},
        {"TcpListenerOnAddress", PROTO_TCP, ENDS, {TCP_LISTEN, bound_only, 5}, false},
        {"TcpListenerOnWildcard", PROTO_TCP, ENDS, {TCP_LISTEN, wildcard, 5}, false},
        {"TcpOtherRemote", PROTO_TCP, ENDS, {TCP_ESTABLISHED, other_remote, 5}, false},
        {"TcpOtherLocalPort",
         PROTO_TCP,
         ENDS,
         {TCP_ESTABLISHED, ends_with(local, 999, remote, 2000), 5},
         false},
        {"TcpOtherLocalAddress",
         PROTO_TCP,
         ENDS,
         {TCP_ESTABLISHED, ends_with(ipv4("10.0.0.3"), 1000, remote, 2000), 5},
         false},
        {"TcpZeroLocalAddress", PROTO_TCP, zero_local, {TCP_ESTABLISHED, zero_local, 5}, false},
        {"UdpConnected", PROTO_UDP, ENDS, {TCP_ESTABLISHED, ENDS, 5}, true},
        {"UdpBoundToAddress", PROTO_UDP, ENDS, {TCP_CLOSE, bound_only, 5}, true},
        {"UdpOtherProtocolNumber", 132, ENDS, {TCP_CLOSE, bound_only, 5}, true},
        {"UdpBoundToWildcard", PROTO_UDP, ENDS, {TCP_CLOSE, wildcard, 5}, false},
        {"UdpConnectedElsewhere", PROTO_UDP, ENDS, {TCP_ESTABLISHED, other_remote, 5}, false},
        {"UdpRemotePortOnly",
         PROTO_UDP,
         ENDS,
         {TCP_CLOSE, ends_with(local, 1000, 0, 2000), 5},
         false},
        {"UdpWithoutInode", PROTO_UDP, ENDS, {TCP_CLOSE, bound_only, 0}, false},
        {"UdpOtherLocalPort", PROTO_UDP, ENDS, {TCP_CLOSE, ends_with(local, 999, 0, 0), 5}, false},
        {"UdpZeroLocalAddress", PROTO_UDP, zero_local, {TCP_CLOSE, wildcard, 5}, false},
    };
}

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, HoldsOnlyForTheFlowsOwnSocket) {
    const AnswerCase& c = GetParam();
    // Compared with the expected value both ways, so an answer wrongly turned down fails as surely
    // as one wrongly accepted.
    EXPECT_EQ(exact_answer_holds(c.protocol, c.asked, c.found), c.holds);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(answer_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace flowscribe::owner
