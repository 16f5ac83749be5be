// The socket table lookup over fixture tables, across read boundaries, and live against the
// test's own loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/monotonic_clock.hpp"
#include "netlink/wire.hpp"
#include "owner/attribution.hpp"
#include "owner/endpoint_lookup.hpp"
#include "owner/owner.hpp"
#include "owner/table/table_read.hpp"
#include "support/proc_tree.hpp"
#include "support/process_age.hpp"

namespace flowscribe::owner {
namespace {

using netlink::PROTO_TCP;
using netlink::PROTO_UDP;
using test::ipv4;
using test::ProcTreeTest;
using test::TABLE_HEADER;
using test::table_row;

// The literal rows below are written as a little-endian kernel writes addresses. Their addresses
// are documentation addresses, which no socket of the live kernel has: the kernel's exact lookup
// finds nothing, and the table answers.
static_assert(std::endian::native == std::endian::little);

// Processes FIRST_HOLDER to LAST_HOLDER each hold the socket whose inode equals their pid, so
// the pid found names the row that matched.
constexpr long FIRST_HOLDER = 101;
constexpr long LAST_HOLDER = 106;

struct TableCase {
    const char* name;
    std::optional<std::string> table;  // the table of `protocol`; absent: no such file
    std::optional<std::string> other;  // the table of the other protocol
    std::uint8_t protocol;
    const char* address;
    std::uint16_t port;
    std::int32_t expected_pid;  // 0: not found
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TableCase& c, std::ostream* out) {
    *out << c.name;
}

// The owner of the local end `address`:`port` of a flow to nowhere, as the daemon looks up its
// destination (for TCP a listener is taken there).
int endpoint_owner(OwnerState& state, std::uint8_t protocol, std::uint32_t address,
                   std::uint16_t port, SocketOwner& owner) {
    return find_socket_owner(state, protocol, FlowEnds{.local_addr = address, .local_port = port},
                             Side::DESTINATION, state.flow_after_boottime_ns, Reach::FULL,
                             owner) == EndpointAnswer::NAMED
               ? 1
               : 0;
}

std::string row(const char* address, unsigned port, std::uint64_t inode) {
    return table_row(0, address, port, inode);
}

// The row every case looks for: 192.0.2.1:80 with inode 101.
std::string loopback_80() {
    return row("010200C0", 80, 101);
}

// `text` without the slot's leading blanks, so that a cut one character off spoils it.
std::string unpadded(const std::string& text) {
    return text.substr(text.find_first_not_of(' '));
}

std::vector<TableCase> table_cases() {
    const std::string header = TABLE_HEADER;
    const std::string loopback = loopback_80();
    // A row for inode 1011 whose 511th character is the third digit of the inode.
    const std::string inode_cut_after_511 =
        std::string(460, ' ') + "0: 010200C0:0050 00000000:0000 0A 0:0 0:0 0 0 0 1011\n";
    return {
        {"UpperCaseHex", header + loopback, {}, PROTO_UDP, "192.0.2.1", 80, 101},
        {"LowerCaseHex",
         header +
             "   0: 0a6433c6:1f90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0"
             "        0 102 1 0000000000000000 100 0 0 10 0\n",
         {},
         PROTO_UDP,
         "198.51.100.10",
         8080,
         102},
        {"PortMismatch", header + row("010200C0", 81, 101), {}, PROTO_UDP, "192.0.2.1", 80, 0},
        {"AddressMismatch", header + row("020200C0", 80, 101), {}, PROTO_UDP, "192.0.2.1", 80, 0},
        {"LaterRowFound",
         header + row("010200C0", 81, 101) + row("020200C0", 80, 102) + row("010200C0", 80, 103),
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         103},
        {"FirstOfTwoMatchesWins",
         header + row("010200C0", 80, 102) + loopback,
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         102},
        {"InodeZeroShadowsLaterRow",
         header + row("010200C0", 80, 0) + loopback,
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         0},
        {"InodeWithoutHolder",
         header + row("010200C0", 80, 555),
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         0},
        {"WildcardRowNotForSpecificAddress",
         header + row("00000000", 80, 101),
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         0},
        {"WildcardRowForZeroAddress",
         header + row("00000000", 80, 101),
         {},
         PROTO_UDP,
         "0.0.0.0",
         80,
         101},
        {"HeaderOnly", header, {}, PROTO_UDP, "192.0.2.1", 80, 0},
        {"EmptyTable", "", {}, PROTO_UDP, "192.0.2.1", 80, 0},
        {"MissingTable", {}, header + loopback, PROTO_UDP, "192.0.2.1", 80, 0},
        {"FirstLineIsNeverParsed", loopback, {}, PROTO_UDP, "192.0.2.1", 80, 0},
        {"FirstLineLostNextRowFound",
         loopback + row("010200C0", 80, 104),
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         104},
        {"MalformedRowsSkipped",
         header + "garbage\n" +
             "   0: 010200C0:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  "
             "0\n" +
             "   0: 010200C0:0050 0123456789ABCDEF0123456789ABCDEF:0000 0A 0:0 0:0 0 0 0 101\n" +
             "   0 010200C0:0050 00000000:0000 0A 0:0 0:0 0 0 0 102\n" + row("010200C0", 80, 105),
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         105},
        {"SignsAndHexPrefixes",
         header + "  +0:\t010200C0:0x0050 00000000:-0 +0A 0:0 0:0 0 0 0 +103\n",
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         103},
        {"LineCutAfter511Characters",
         header + inode_cut_after_511,
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         101},
        {"TailOfLongLineIsARow",
         header + std::string(511, 'x') + unpadded(loopback),
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         101},
        {"LongRowKeepsItsHead",
         header + loopback.substr(0, loopback.size() - 1) + std::string(600, ' ') + "\n",
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         101},
        {"RowPushedPastTheCutIsLost",
         header + std::string(505, ' ') + loopback,
         {},
         PROTO_UDP,
         "192.0.2.1",
         80,
         0},
        // TCP flows are named after their own connection or listener, never a table's row.
        {"TcpNeverReadsTheTable", header + loopback, header + loopback, PROTO_TCP, "192.0.2.1", 80,
         0},
        {"UdpReadsUdpTable", header + loopback, header + row("010200C0", 80, 102), PROTO_UDP,
         "192.0.2.1", 80, 101},
        {"OtherProtocolReadsUdpTable", header + loopback, header + row("010200C0", 80, 102), 132,
         "192.0.2.1", 80, 101},
    };
}

class SocketTableTest : public ProcTreeTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(SocketTableTest, FindsOwnerOfFirstMatchingRow) {
    const TableCase& c = GetParam();
    for (long pid = FIRST_HOLDER; pid <= LAST_HOLDER; ++pid) {
        add_holder(pid, static_cast<std::uint64_t>(pid), "holder" + std::to_string(pid) + "\n");
    }
    const bool tcp = c.protocol == PROTO_TCP;
    if (c.table) {
        write_file(tcp ? "net/tcp" : "net/udp", *c.table);
    }
    if (c.other) {
        write_file(tcp ? "net/udp" : "net/tcp", *c.other);
    }
    SocketOwner owner{.pid = -1, .name = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}};
    const int found = endpoint_owner(state(), c.protocol, ipv4(c.address), c.port, owner);
    if (c.expected_pid == 0) {
        EXPECT_EQ(found, 0);
        EXPECT_EQ(owner.pid, -1);
        EXPECT_STREQ(owner.name.data(), "untouched");
    } else {
        EXPECT_EQ(found, 1);
        EXPECT_EQ(owner.pid, c.expected_pid);
        EXPECT_EQ(owner.name.data(), "holder" + std::to_string(c.expected_pid));
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, SocketTableTest, ::testing::ValuesIn(table_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The sought row begins at various distances before the second 64 KiB read, alone or as the
// tail of an overlong line whose 511-character cut falls on either side of it.
TEST_F(ProcTreeTest, RowAcrossTwoReadsIsFound) {
    const std::string filler = table_row(0, "020200C0", 1000, 999);
    const std::string loopback = loopback_80();
    const std::string long_line = std::string(511, 'x') + unpadded(loopback);
    struct Placement {
        const std::string* text;
        std::size_t before_boundary;
    };
    const std::vector<Placement> placements = {
        {&loopback, 0},
        {&loopback, 1},
        {&loopback, 2},
        {&loopback, 9},
        {&loopback, 20},
        {&loopback, loopback.size() - 1},
        {&loopback, loopback.size()},
        {&long_line, 1},
        {&long_line, 300},
        {&long_line, 510},
        {&long_line, 511},
        {&long_line, 512},
        {&long_line, 600},
    };
    add_holder(101, 101, "crossing\n");
    for (const Placement& placement : placements) {
        SCOPED_TRACE(placement.before_boundary);
        SCOPED_TRACE(placement.text->size());
        const std::size_t start = TABLE_READ_SIZE - placement.before_boundary;
        std::string table = TABLE_HEADER;
        while (table.size() + filler.size() < start) {
            table += filler;
        }
        table += std::string(start - table.size() - 1, ' ') + "\n";
        ASSERT_EQ(table.size(), start);
        table += *placement.text;
        write_file("net/udp", table);
        start_batch();

        std::uint64_t inode = 0;
        ASSERT_TRUE(find_socket_inode(root(), PROTO_UDP, ipv4("192.0.2.1"), 80,
                                      flowscribe::clock::Deadline{}, inode));
        EXPECT_EQ(inode, 101U);
        SocketOwner owner;
        EXPECT_EQ(endpoint_owner(state(), PROTO_UDP, ipv4("192.0.2.1"), 80, owner), 1);
        EXPECT_EQ(owner.pid, 101);
    }
}

std::string own_command_name() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(SocketOwnerLive, FindsOwnLoopbackSockets) {
    test_support::wait_until_seen_started();
    const auto state = std::make_unique<OwnerState>();
    open_owner_state(*state, PROC_ROOT, RowSource::KERNEL_DUMP);
    start_owner_batch(*state, clock::monotonic_ns());
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type);
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(type != SOCK_STREAM || listen(fd, 1) == 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

        SocketOwner owner;
        const std::uint8_t protocol = type == SOCK_STREAM ? PROTO_TCP : PROTO_UDP;
        EXPECT_EQ(endpoint_owner(*state, protocol, address.sin_addr.s_addr, ntohs(address.sin_port),
                                 owner),
                  1);
        EXPECT_EQ(owner.pid, getpid());
        EXPECT_EQ(owner.name.data(), own_command_name());
        close(fd);
    }
    close_owner_state(*state);
}

}  // namespace
}  // namespace flowscribe::owner
