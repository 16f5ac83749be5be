// The attribution step over a fixture tree: which endpoints are looked up, in which order, and
// the owner that results. The flows' addresses are documentation addresses, which no socket of
// the live kernel has, so its exact lookup finds nothing: the fixture's UDP table answers, and
// no TCP flow is ever named after a table's row.
#include "owner/attribution.hpp"

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conntrack/flow_event.hpp"
#include "netlink/wire.hpp"
#include "owner/owner.hpp"
#include "support/proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using netlink::PROTO_TCP;
using netlink::PROTO_UDP;
using test::ipv4;
using test::TABLE_HEADER;
using test::table_row;

// The rows below are written as a little-endian kernel writes addresses.
static_assert(std::endian::native == std::endian::little);

// A start time after every flow of the tests.
constexpr std::uint64_t STARTED_LATE = std::uint64_t{1} << 40U;

// The same endpoints are in both tables, held by processes named after table and side.
class AttributionTest : public test::ProcTreeTest {
protected:
    void SetUp() override {
        ProcTreeTest::SetUp();
        write_file("net/tcp", std::string(TABLE_HEADER) + table_row(0, "010200C0", 1111, 201) +
                                  table_row(1, "020200C0", 2222, 202));
        write_file("net/udp",
                   std::string(TABLE_HEADER) + table_row(0, "010200C0", 1111, 203) +
                       table_row(1, "020200C0", 2222, 204) + table_row(2, "030200C0", 3333, 205) +
                       table_row(3, "040200C0", 4444, 206) + table_row(4, "050200C0", 5555, 207) +
                       table_row(5, "010200C0", 1113, 208) + table_row(6, "010200C0", 1114, 207) +
                       table_row(7, "060200C0", 6666, 209) + table_row(8, "070200C0", 7777, 210));
        add_holder(201, 201, "tcpsrc\n");
        add_holder(202, 202, "tcpdst\n");
        add_holder(203, 203, "udpsrc\n");
        add_holder(204, 204, "udpdst\n");
        add_link("205/fd/3", "socket:[205]");  // no comm file
        add_stat(205, test::START_AT_BOOT);
        add_holder(206, 206, "raw\x1b]0;x\x07\r\n");
        add_holder(207, 207, "late\n");
        add_stat(207, STARTED_LATE);
        // However long it has run, a process whose start's tick began after the flow came
        // after it.
        write_file("207/schedstat", "900000000000000 0 1\n");
        add_holder(209, 209, "busy\n");
        add_holder(210, 210, "fresh\n");
    }
};

enum class Kind : std::uint8_t { NEW, DESTROY };

TrackedFlow flow(Kind kind, std::uint8_t protocol, std::uint16_t src_port, std::uint16_t dst_port,
                 const char* dst = "192.0.2.2", bool has_ports = true) {
    return TrackedFlow{.is_new = kind == Kind::NEW,
                       .src_addr = ipv4("192.0.2.1"),
                       .dst_addr = ipv4(dst),
                       .protocol = protocol,
                       .has_ports = has_ports,
                       .src_port = src_port,
                       .dst_port = dst_port};
}

struct AttributionCase {
    const char* name;
    TrackedFlow flow;
    bool src_is_local;
    bool dst_is_local;
    std::int32_t pid;  // -1: no owner
    const char* owner_name;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AttributionCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<AttributionCase> attribution_cases() {
    return {
        {"LoopTakesSourceFirst", flow(Kind::NEW, PROTO_UDP, 1111, 2222), true, true, 203, "udpsrc"},
        {"LoopFallsBackToDestination", flow(Kind::NEW, PROTO_UDP, 1112, 2222), true, true, 204,
         "udpdst"},
        {"LoopNothingFound", flow(Kind::NEW, PROTO_UDP, 1112, 2223), true, true, -1, ""},
        // A source that has a socket is the flow's, named or not: not its other end's.
        {"LoopSourceSocketHeldByNoneKeepsTheFlow", flow(Kind::NEW, PROTO_UDP, 1113, 2222), true,
         true, -1, ""},
        {"LoopSourceSocketOfALaterProcessKeepsTheFlow", flow(Kind::NEW, PROTO_UDP, 1114, 2222),
         true, true, -1, ""},
        {"OutTakesSource", flow(Kind::NEW, PROTO_UDP, 1111, 2222), true, false, 203, "udpsrc"},
        {"OutNeverTriesDestination", flow(Kind::NEW, PROTO_UDP, 1112, 2222), true, false, -1, ""},
        {"InTakesDestinationOnly", flow(Kind::NEW, PROTO_UDP, 1111, 2222), false, true, 204,
         "udpdst"},
        {"ForwardLooksUpNothing", flow(Kind::NEW, PROTO_UDP, 1111, 2222), false, false, -1, ""},
        {"DestroyLooksUpNothing", flow(Kind::DESTROY, PROTO_UDP, 1111, 2222), true, true, -1, ""},
        // A TCP flow is its own connection's, or its listener's, as the kernel tells: never a
        // table row's.
        {"TcpNeverTakesATableRow", flow(Kind::NEW, PROTO_TCP, 1111, 2222), true, true, -1, ""},
        {"OtherProtocolLooksUpNothing", flow(Kind::NEW, 132, 1111, 2222), true, true, -1, ""},
        {"IcmpLooksUpNothing", flow(Kind::NEW, netlink::PROTO_ICMP, 1111, 2222), true, true, -1,
         ""},
        {"NoPortsLooksUpNothing", flow(Kind::NEW, PROTO_UDP, 1111, 2222, "192.0.2.2", false), true,
         true, -1, ""},
        {"UnreadableNameKeepsPid", flow(Kind::NEW, PROTO_UDP, 1, 3333, "192.0.2.3"), false, true,
         205, ""},
        // Shown safely by the line, not here: the owner is the name as the process has it.
        {"NameAsTheProcessHasIt", flow(Kind::NEW, PROTO_UDP, 1, 4444, "192.0.2.4"), false, true,
         206, "raw\x1b]0;x\x07\r"},
        // A process that started after the flow holds its port now, not when the flow began.
        {"HolderStartedAfterTheFlowIsNotNamed", flow(Kind::NEW, PROTO_UDP, 1, 5555, "192.0.2.5"),
         false, true, -1, ""},
    };
}

class AttributionCaseTest : public AttributionTest,
                            public ::testing::WithParamInterface<AttributionCase> {};

TEST_P(AttributionCaseTest, NamesTheFirstOwnerFound) {
    const AttributionCase& c = GetParam();
    SocketOwner owner{.pid = -1, .name = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}};
    const int found =
        attribute_event(state(), c.flow, c.src_is_local, c.dst_is_local, Reach::FULL, owner);
    EXPECT_EQ(found, c.pid == -1 ? 0 : 1);
    EXPECT_EQ(owner.pid, c.pid);
    EXPECT_STREQ(owner.name.data(), c.pid == -1 ? "untouched" : c.owner_name);
}

INSTANTIATE_TEST_SUITE_P(Events, AttributionCaseTest, ::testing::ValuesIn(attribution_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A batch reads the table once: a row added after the read is not seen until the next batch.
TEST_F(AttributionTest, TheTableIsReadOnceABatch) {
    const TrackedFlow later = flow(Kind::NEW, PROTO_UDP, 6666, 1);
    SocketOwner owner;
    ASSERT_EQ(attribute_event(state(), flow(Kind::NEW, PROTO_UDP, 1111, 1), true, false,
                              Reach::FULL, owner),
              1);
    write_file("net/udp", std::string(TABLE_HEADER) + table_row(0, "010200C0", 6666, 204));
    EXPECT_EQ(attribute_event(state(), later, true, false, Reach::FULL, owner), 0);
    start_batch();
    ASSERT_EQ(attribute_event(state(), later, true, false, Reach::FULL, owner), 1);
    EXPECT_EQ(owner.pid, 204);
}

// A holder that started within the flow's own clock tick is named only where the time it has
// been busy since puts its start before the flow.
TEST_F(AttributionTest, HolderStartedInTheFlowsTickNamedByItsBusyTime) {
    OwnerState& batch = state();
    const std::int64_t tick_ns = 1'000'000'000 / sysconf(_SC_CLK_TCK);
    const auto flow_tick = static_cast<std::uint64_t>(batch.flow_after_boottime_ns / tick_ns);
    add_stat(209, flow_tick);
    write_file("209/schedstat", "4000000000 1000000000 7\n");
    add_stat(210, flow_tick);
    write_file("210/schedstat", "1000 0 1\n");
    SocketOwner owner;
    EXPECT_EQ(attribute_event(batch, flow(Kind::NEW, PROTO_UDP, 1, 6666, "192.0.2.6"), false, true,
                              Reach::FULL, owner),
              1);
    EXPECT_EQ(owner.pid, 209);
    EXPECT_EQ(attribute_event(batch, flow(Kind::NEW, PROTO_UDP, 1, 7777, "192.0.2.7"), false, true,
                              Reach::FULL, owner),
              0);
}

// The question a thread asks before it takes the shared record is the one attribute_flow
// answers: a new TCP or UDP flow with ports, local or forwarded, and nothing else.
TEST(OwnerWanted, LocalAndForwardedNewFlows) {
    const conntrack::FlowEvent tcp{
        .kind = conntrack::EventKind::NEW, .protocol = PROTO_TCP, .has_ports = true};
    conntrack::FlowEvent destroyed = tcp;
    destroyed.kind = conntrack::EventKind::DESTROY;
    conntrack::FlowEvent icmp = tcp;
    icmp.protocol = netlink::PROTO_ICMP;
    icmp.has_ports = false;
    EXPECT_TRUE(owner_wanted(tcp, true, false));
    EXPECT_TRUE(owner_wanted(tcp, false, true));
    EXPECT_TRUE(owner_wanted(tcp, false, false));
    EXPECT_FALSE(owner_wanted(destroyed, true, false));
    EXPECT_FALSE(owner_wanted(destroyed, false, false));
    EXPECT_FALSE(owner_wanted(icmp, false, false));
}

// Far behind its events, the daemon takes only the kernel's records: nothing is looked up.
TEST_F(AttributionTest, RecordsOnlyLooksNothingUp) {
    SocketOwner owner;
    EXPECT_EQ(attribute_event(state(), flow(Kind::NEW, PROTO_UDP, 1111, 2222), true, true,
                              Reach::RECORDS, owner),
              0);
}

}  // namespace
}  // namespace flowscribe::owner
