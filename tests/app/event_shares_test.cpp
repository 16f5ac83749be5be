// The share filter run over datagrams built in code: each datagram kept by exactly one share, a
// flow's NEW and DESTROY by the same one, anything not laid out as an IPv4 event by share 0.
#include "app/event_shares.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conntrack/wire.hpp"
#include "netlink/wire.hpp"
#include "support/classic_bpf.hpp"
#include "support/nl_builder.hpp"

namespace flowscribe::app {
namespace {

using test_support::Bytes;
using test_support::NlBuilder;
using test_support::TupleSpec;

// Builds conntrack datagrams in memory, asks share_filter for one classic BPF program per share,
// and runs each program over the same bytes to see which shares keep them. The tests that judge
// the choice of share go through shares_keeping, which turns the verdicts into a list of share
// numbers, so exactly one keeper shows as a list of length one. They repeat this for each share
// count from 2 to MAX_EVENT_SHARES. The last test runs no datagram: it hands the same programs to
// a real netlink socket, since a program that the user-space interpreter runs could still be
// refused by the kernel.
constexpr std::uint8_t PROTO_GRE = 47;
constexpr std::uint8_t PROTO_SCTP = 132;

// The shares whose filter keeps `datagram`, of `shares`; every filter must give a verdict.
std::vector<std::size_t> shares_keeping(const Bytes& datagram, std::size_t shares) {
    // Filled in rising share order, so two results for the same share count can be compared
    // directly as vectors.
    std::vector<std::size_t> keeping;
    for (std::size_t share = 0; share < shares; ++share) {
        const ShareFilter filter = share_filter(share, shares);
        // The span covers only the first `length` instructions of the code buffer, and it points
        // into `filter`, which has to stay alive for the run.
        const std::optional<std::uint32_t> verdict =
            test_support::run_classic_bpf(std::span(filter.code.data(), filter.length), datagram);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that
        // returns void.
        EXPECT_TRUE(verdict.has_value()) << "share " << share << " of " << shares;
        // A missing verdict is recorded as a failure above and then counts as a drop. This also
        // keeps the dereference below away from an empty optional.
        if (verdict.value_or(0) != 0) {
            // A kept datagram is kept whole: the kernel trims it to the verdict.
            EXPECT_GE(*verdict, datagram.size());
            keeping.push_back(share);
        }
    }
    return keeping;
}

// A whole datagram holding one conntrack message. Calling it twice with the same tuple and
// different types gives a flow's creation and its end.
Bytes event(std::uint8_t ct_type, const TupleSpec& tuple) {
    return NlBuilder().ct_event(ct_type, tuple).build();
}

// Runs both events of each flow through all the filters and compares the two lists of keepers. A
// flow whose events went to different shares would have its end seen by a reader that never saw
// its start.
TEST(ShareFilter, KeepsANewAndItsDestroyInTheSameShare) {
    struct Case {
        const char* name;
        TupleSpec tuple;
    };
    // Protocols with ports, one with ICMP values in their place, and GRE, whose tuple has neither.
    // The GRE flow also has the same address at both ends, so nothing but the protocol and that
    // address is left to choose by.
    const std::vector<Case> cases = {
        {"tcp",
         {.src = {{10, 0, 0, 1}},
          .dst = {{192, 0, 2, 7}},
          .protocol = netlink::PROTO_TCP,
          .src_port = 40000,
          .dst_port = 443}},
        {"udp",
         {.src = {{127, 0, 0, 2}},
          .dst = {{127, 0, 0, 3}},
          .protocol = netlink::PROTO_UDP,
          .src_port = 5353,
          .dst_port = 20001}},
        {"sctp",
         {.src = {{10, 1, 1, 1}},
          .dst = {{10, 2, 2, 2}},
          .protocol = PROTO_SCTP,
          .src_port = 9,
          .dst_port = 10}},
        {"icmp",
         {.src = {{192, 0, 2, 7}},
          .dst = {{192, 0, 2, 8}},
          .protocol = netlink::PROTO_ICMP,
          .icmp_type = 8,
          .icmp_code = 0,
          .icmp_id = 0x1234}},
        {"gre", {.src = {{127, 0, 0, 1}}, .dst = {{127, 0, 0, 1}}, .protocol = PROTO_GRE}},
    };
    for (const Case& c : cases) {
        // Starts at 2, as a single share leaves nothing to choose between.
        for (std::size_t shares = 2; shares <= MAX_EVENT_SHARES; ++shares) {
            SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(shares));
            const std::vector<std::size_t> created =
                shares_keeping(event(conntrack::CT_MSG_NEW, c.tuple), shares);
            const std::vector<std::size_t> destroyed =
                shares_keeping(event(conntrack::CT_MSG_DELETE, c.tuple), shares);
            // Checked before the comparison, because two empty lists are equal too: a flow that
            // every share dropped would pass the next line.
            ASSERT_EQ(created.size(), 1U);
            EXPECT_EQ(destroyed, created);
        }
    }
}

// Counts how many of 400 flows each share keeps, once with only the source port varying and once
// with only the source address varying. A hash that ignored either input would put that whole set
// in one share and leave the others at zero.
TEST(ShareFilter, SpreadsFlowsOverEveryShare) {
    // Flows that differ in their ports alone, and flows that differ in their source alone.
    for (std::size_t shares = 2; shares <= MAX_EVENT_SHARES; ++shares) {
        // One counter per share, starting at zero, made anew for each share count.
        std::vector<int> by_port(shares);
        std::vector<int> by_source(shares);
        constexpr int FLOWS = 400;
        for (int i = 0; i < FLOWS; ++i) {
            // Source ports run from 30000 to 30399, which fits 16 bits. Everything else in the
            // tuple stays the same.
            const TupleSpec port_flow{.src = {{127, 0, 0, 2}},
                                      .dst = {{127, 0, 0, 3}},
                                      .protocol = netlink::PROTO_UDP,
                                      .src_port = static_cast<std::uint16_t>(30000 + i),
                                      .dst_port = 20000};
            // The flow number is spread over the last two address bytes: flow 300 gives 300 / 256
            // = 1 and 300 modulo 256 = 44, so 10.0.1.44. Type and code are the same for all these
            // flows, so the source address alone tells them apart.
            const TupleSpec source_flow{
                .src = {{10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)}},
                .dst = {{192, 0, 2, 1}},
                .protocol = netlink::PROTO_ICMP,
                .icmp_type = 8,
                .icmp_code = 0};
            // Adds to every share that kept the flow, so this loop does not rely on there being
            // exactly one.
            for (const std::size_t share :
                 shares_keeping(event(conntrack::CT_MSG_NEW, port_flow), shares)) {
                ++by_port[share];
            }
            for (const std::size_t share :
                 shares_keeping(event(conntrack::CT_MSG_NEW, source_flow), shares)) {
                ++by_source[share];
            }
        }
        for (std::size_t share = 0; share < shares; ++share) {
            SCOPED_TRACE("share " + std::to_string(share) + " of " + std::to_string(shares));
            // An even split gives FLOWS / shares; a fair hash stays well within half of it.
            EXPECT_GT(by_port[share], FLOWS / static_cast<int>(shares) / 2);
            // Integer division rounds down twice: with 3 shares, 400 / 3 is 133 and half of that
            // is 66, so each share needs at least 67 flows.
            EXPECT_GT(by_source[share], FLOWS / static_cast<int>(shares) / 2);
        }
    }
}

// Anything the filter cannot place must still reach one reader, and only one. Comparing the whole
// list with {0} checks both that share 0 keeps the datagram and that each other share drops it.
TEST(ShareFilter, SendsWhatIsNotAnIpv4EventToShareZero) {
    const TupleSpec udp{.src = {{127, 0, 0, 2}},
                        .dst = {{127, 0, 0, 3}},
                        .protocol = netlink::PROTO_UDP,
                        .src_port = 5353,
                        .dst_port = 20001};
    // The well-formed event that the cut and patched cases below start from.
    const Bytes whole = event(conntrack::CT_MSG_NEW, udp);
    struct Case {
        const char* name;
        Bytes datagram;
    };
    // Each entry departs from the expected layout in one way. In "no address block" the reply nest
    // with its 40 zero bytes makes up for the length lost with the addresses, so the datagram is
    // not merely short. In "source address cut short" the attribute claims 6 bytes, a 4-byte
    // header and 2 of the address, although all 4 address bytes are written.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"netlink header alone", Bytes(whole.begin(), whole.begin() + 16)},
        {"cut within the addresses", Bytes(whole.begin(), whole.begin() + 44)},
        {"ipv6 family", NlBuilder()
                            .ct(conntrack::CT_MSG_NEW, netlink::FAMILY_INET6)
                            .tuple(conntrack::ATTR_TUPLE_ORIG, udp)
                            .build()},
        {"another subsystem", NlBuilder()
                                  .msg(netlink::MSG_TYPE_DONE)
                                  .family(netlink::FAMILY_INET)
                                  .tuple(conntrack::ATTR_TUPLE_ORIG, udp)
                                  .build()},
        {"reply tuple first", NlBuilder()
                                  .ct(conntrack::CT_MSG_NEW)
                                  .tuple(conntrack::ATTR_TUPLE_REPLY, udp)
                                  .tuple(conntrack::ATTR_TUPLE_ORIG, udp)
                                  .build()},
        {"no address block",
         NlBuilder()
             .ct(conntrack::CT_MSG_NEW)
             .tuple(conntrack::ATTR_TUPLE_ORIG,
                    {.protocol = netlink::PROTO_UDP, .src_port = 1, .dst_port = 2})
             .nest(conntrack::ATTR_TUPLE_REPLY)
             .raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
             .build()},
        {"destination only", NlBuilder()
                                 .ct(conntrack::CT_MSG_NEW)
                                 .tuple(conntrack::ATTR_TUPLE_ORIG, {.dst = {{127, 0, 0, 3}},
                                                                     .protocol = netlink::PROTO_UDP,
                                                                     .src_port = 1,
                                                                     .dst_port = 2})
                                 .tuple(conntrack::ATTR_TUPLE_REPLY, udp)
                                 .build()},
        {"source address cut short", NlBuilder()
                                         .ct(conntrack::CT_MSG_NEW)
                                         .nest(conntrack::ATTR_TUPLE_ORIG)
                                         .nest(conntrack::ATTR_TUPLE_IP)
                                         .attr_len(conntrack::ATTR_IP_V4_SRC, 6, {127, 0, 0, 2})
                                         .ipv4(conntrack::ATTR_IP_V4_DST, {127, 0, 0, 3})
                                         .end()
                                         .nest(conntrack::ATTR_TUPLE_PROTO)
                                         .u8(conntrack::ATTR_PROTO_NUM, netlink::PROTO_UDP)
                                         .be16(conntrack::ATTR_PROTO_SRC_PORT, 1)
                                         .be16(conntrack::ATTR_PROTO_DST_PORT, 2)
                                         .end()
                                         .end()
                                         .build()},
        {"original tuple shorter than its blocks",
         [&] {
             Bytes bytes = whole;
             // 8 covers the tuple's own 4-byte header and the 4-byte header of the first block
             // inside it, while the blocks themselves still follow in the datagram.
             const std::uint16_t length = 8;  // nla_len, in the host's order
             std::memcpy(bytes.data() + conntrack::MSG_ATTRS_OFFSET, &length, sizeof length);
             return bytes;
         }()},
    };
    for (const Case& c : cases) {
        for (std::size_t shares = 2; shares <= MAX_EVENT_SHARES; ++shares) {
            SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(shares));
            // Braces make a list with the single element 0. Parentheses would make an empty
            // vector, which means kept by no share.
            EXPECT_EQ(shares_keeping(c.datagram, shares), std::vector<std::size_t>{0});
        }
    }
}

// The ports are present but swapped in order, so a filter reading at fixed offsets must notice the
// attribute's number and not take the destination port for the source port.
TEST(ShareFilter, HashesWithoutThePortsWhereTheyAreNotWhereExpected) {
    // A protocol block whose second attribute is not the source port: the addresses and the
    // protocol still choose one share, the same for the flow's two events.
    const auto build = [](std::uint8_t ct_type) {
        return NlBuilder()
            .ct(ct_type)
            .nest(conntrack::ATTR_TUPLE_ORIG)
            .nest(conntrack::ATTR_TUPLE_IP)
            .ipv4(conntrack::ATTR_IP_V4_SRC, {10, 0, 0, 1})
            .ipv4(conntrack::ATTR_IP_V4_DST, {10, 0, 0, 2})
            .end()
            .nest(conntrack::ATTR_TUPLE_PROTO)
            .u8(conntrack::ATTR_PROTO_NUM, netlink::PROTO_UDP)
            .be16(conntrack::ATTR_PROTO_DST_PORT, 2)
            .be16(conntrack::ATTR_PROTO_SRC_PORT, 1)
            .end()
            .end()
            .build();
    };
    for (std::size_t shares = 2; shares <= MAX_EVENT_SHARES; ++shares) {
        const std::vector<std::size_t> created =
            shares_keeping(build(conntrack::CT_MSG_NEW), shares);
        // As above, rules out two empty lists comparing equal.
        ASSERT_EQ(created.size(), 1U);
        EXPECT_EQ(shares_keeping(build(conntrack::CT_MSG_DELETE), shares), created);
    }
}

// The kernel checks a classic BPF program when it is attached and refuses one with a bad jump, an
// unknown instruction or no final return. Each share of each count is tried, as each pair has its
// own program.
TEST(ShareFilter, IsTakenByTheKernel) {
    for (std::size_t shares = 2; shares <= MAX_EVENT_SHARES; ++shares) {
        for (std::size_t share = 0; share < shares; ++share) {
            SCOPED_TRACE("share " + std::to_string(share) + " of " + std::to_string(shares));
            // The socket is never bound and joins no multicast group, so no conntrack events are
            // read here.
            const int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
            ASSERT_GE(fd, 0);
            // Not const, because sock_fprog holds a pointer to non-const instructions.
            ShareFilter filter = share_filter(share, shares);
            const sock_fprog program{.len = static_cast<unsigned short>(filter.length),
                                     .filter = filter.code.data()};
            // EXPECT lets the loop go on to close the socket after a refusal, where ASSERT would
            // return from the test and leave it open.
            EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0)
                << std::strerror(errno);
            close(fd);
        }
    }
}

}  // namespace
}  // namespace flowscribe::app
