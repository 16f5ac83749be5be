// The attribution step over a fixture tree: which endpoints are looked up, in which order,
// and the suffix that results.
#include "owner/attribution.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conntrack/flow_event.hpp"
#include "conntrack/wire.hpp"
#include "proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using conntrack::EventKind;
using conntrack::PROTO_TCP;
using conntrack::PROTO_UDP;
using test::ipv4;
using test::TABLE_HEADER;
using test::table_row;

static_assert(std::endian::native == std::endian::little);

constexpr std::size_t SUFFIX_SIZE = 128;

// The same two endpoints are in both tables, held by processes named after table and side.
class AttributionTest : public test::ProcTreeTest {
protected:
    void SetUp() override {
        ProcTreeTest::SetUp();
        write_file("net/tcp",
                   std::string(TABLE_HEADER) + table_row(0, "0100000A", 1111, 201) +
                       table_row(1, "0200000A", 2222, 202) + table_row(2, "0300000A", 3333, 205) +
                       table_row(3, "0400000A", 4444, 206) + table_row(4, "0500000A", 5555, 207));
        write_file("net/udp", std::string(TABLE_HEADER) + table_row(0, "0100000A", 1111, 203) +
                                  table_row(1, "0200000A", 2222, 204));
        add_holder(201, 201, "tcpsrc\n");
        add_holder(202, 202, "tcpdst\n");
        add_holder(203, 203, "udpsrc\n");
        add_holder(204, 204, "udpdst\n");
        add_link("205/fd/3", "socket:[205]");  // no comm file
        add_holder(206, 206, "bad\x1b]0;x\x07\r\x7fname\n");
        add_holder(207, 207, "caf\xc3\xa9\n");
    }

    [[nodiscard]] std::string attribute(const TrackedFlow& event, bool src_is_local,
                                        bool dst_is_local,
                                        std::size_t suffix_size = SUFFIX_SIZE) const {
        std::array<char, SUFFIX_SIZE> suffix{'u', 'n', 'c', 'h', 'a', 'n', 'g', 'e', 'd'};
        attribute_event_under(root(), event, src_is_local, dst_is_local,
                              std::span<char>(suffix.data(), suffix_size));
        return suffix.data();
    }
};

TrackedFlow event(EventKind kind, std::uint8_t protocol, std::uint16_t src_port,
                  std::uint16_t dst_port, const char* dst = "10.0.0.2", bool has_ports = true) {
    return TrackedFlow{.is_new = kind == EventKind::NEW,
                       .src_addr = ipv4("10.0.0.1"),
                       .dst_addr = ipv4(dst),
                       .protocol = protocol,
                       .has_ports = has_ports,
                       .src_port = src_port,
                       .dst_port = dst_port};
}

struct AttributionCase {
    const char* name;
    TrackedFlow event;
    bool src_is_local;
    bool dst_is_local;
    const char* suffix;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AttributionCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<AttributionCase> attribution_cases() {
    return {
        {"LoopTakesSourceFirst", event(EventKind::NEW, PROTO_TCP, 1111, 2222), true, true,
         " [app:tcpsrc pid:201]"},
        {"LoopFallsBackToDestination", event(EventKind::NEW, PROTO_TCP, 1112, 2222), true, true,
         " [app:tcpdst pid:202]"},
        {"LoopNothingFound", event(EventKind::NEW, PROTO_TCP, 1112, 2223), true, true, "unchanged"},
        {"OutTakesSource", event(EventKind::NEW, PROTO_TCP, 1111, 2222), true, false,
         " [app:tcpsrc pid:201]"},
        {"OutNeverTriesDestination", event(EventKind::NEW, PROTO_TCP, 1112, 2222), true, false,
         "unchanged"},
        {"InTakesDestinationOnly", event(EventKind::NEW, PROTO_TCP, 1111, 2222), false, true,
         " [app:tcpdst pid:202]"},
        {"ForwardLooksUpNothing", event(EventKind::NEW, PROTO_TCP, 1111, 2222), false, false,
         "unchanged"},
        {"DestroyLooksUpNothing", event(EventKind::DESTROY, PROTO_TCP, 1111, 2222), true, true,
         "unchanged"},
        {"UdpReadsUdpTable", event(EventKind::NEW, PROTO_UDP, 1111, 2222), true, true,
         " [app:udpsrc pid:203]"},
        {"UdpFallsBackToDestination", event(EventKind::NEW, PROTO_UDP, 1, 2222), true, true,
         " [app:udpdst pid:204]"},
        {"OtherProtocolLooksUpNothing", event(EventKind::NEW, 132, 1111, 2222), true, true,
         "unchanged"},
        {"IcmpLooksUpNothing", event(EventKind::NEW, conntrack::PROTO_ICMP, 1111, 2222), true, true,
         "unchanged"},
        {"NoPortsLooksUpNothing", event(EventKind::NEW, PROTO_TCP, 1111, 2222, "10.0.0.2", false),
         true, true, "unchanged"},
        {"UnreadableNameKeepsPid", event(EventKind::NEW, PROTO_TCP, 1, 3333, "10.0.0.3"), false,
         true, " [app: pid:205]"},
        {"ControlBytesShownAsQuestionMarks", event(EventKind::NEW, PROTO_TCP, 1, 4444, "10.0.0.4"),
         false, true, " [app:bad?]0;x???name pid:206]"},
        {"NonAsciiBytesKept", event(EventKind::NEW, PROTO_TCP, 1, 5555, "10.0.0.5"), false, true,
         " [app:caf\xc3\xa9 pid:207]"},
    };
}

class AttributionCaseTest : public AttributionTest,
                            public ::testing::WithParamInterface<AttributionCase> {};

TEST_P(AttributionCaseTest, FillsSuffixFromFirstOwnerFound) {
    const AttributionCase& c = GetParam();
    EXPECT_EQ(attribute(c.event, c.src_is_local, c.dst_is_local), c.suffix);
}

// The kernel knows none of these flows, so the exact lookup falls back to the fixture's tables
// every time and must come to the same suffix.
TEST_P(AttributionCaseTest, ExactLookupFallsBackToTheTable) {
    const AttributionCase& c = GetParam();
    std::array<char, SUFFIX_SIZE> suffix{'u', 'n', 'c', 'h', 'a', 'n', 'g', 'e', 'd'};
    attribute_event_using(SocketLookup::EXACT_THEN_TABLE, Reach::FULL, root(), c.event,
                          c.src_is_local, c.dst_is_local, suffix);
    EXPECT_STREQ(suffix.data(), c.suffix);
}

INSTANTIATE_TEST_SUITE_P(Events, AttributionCaseTest, ::testing::ValuesIn(attribution_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(AttributionTest, SuffixIsBoundedByItsSize) {
    EXPECT_EQ(attribute(event(EventKind::NEW, PROTO_TCP, 1111, 2222), true, false, 10),
              " [app:tcp");
}

// Names as a hostile local user might choose them, and what the suffix shows.
TEST(ShownName, ControlsBidiAndMalformedUtf8BecomeQuestionMarks) {
    struct NameCase {
        const char* name;
        const char* shown;
    };
    const NameCase cases[] = {
        {"plain-name_1.2", "plain-name_1.2"},
        {"tab\tesc\x1b[2Jdel\x7f", "tab?esc?[2Jdel?"},
        // C1 controls as raw bytes (an 8-bit CSI), and in their UTF-8 form.
        {"b\x9b"
         "2Jc",
         "b?2Jc"},
        {"a\xc2\x80z\xc2\x9f", "a?z?"},
        {"caf\xc3\xa9 \xc2\xa0\xc2\xbf", "caf\xc3\xa9 \xc2\xa0\xc2\xbf"},
        // Bidirectional controls, one '?' each; their neighbours stay. (They are the input
        // under test, hence the lint exceptions.)
        {"x\xe2\x80\xaegnp.exe", "x?gnp.exe"},  // NOLINT(misc-misleading-bidirectional)
        {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xad",  // NOLINT(misc-misleading-bidirectional)
         "????"},
        {"\xe2\x80\x8f\xe2\x81\xaa", "\xe2\x80\x8f\xe2\x81\xaa"},
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
        // Malformed: one '?' per byte, stray continuations, a cut sequence, overlong forms,
        // a surrogate and a value past U+10FFFF.
        {"\x80\xbfx", "??x"},
        {"end\xe4\xb8", "end??"},
        {"\xc0\xaf\xe0\x80\xaf", "?????"},
        {"\xed\xa0\x80", "???"},
        {"\xf4\x90\x80\x80\xff", "?????"},
        {"", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(shown_name(c.name).data(), c.shown);
    }
}

}  // namespace
}  // namespace flowscribe::owner
