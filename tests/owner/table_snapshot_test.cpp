// The batch's read of a socket table: one read answers every flow of the batch, also those that
// may take no costly step, and a table too large for it still gives every row's answer.
#include "owner/table_snapshot.hpp"

#include <bit>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "netlink/wire.hpp"
#include "proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using netlink::PROTO_TCP;
using netlink::PROTO_UDP;
using test::ipv4;
using test::ProcTreeTest;
using test::TABLE_HEADER;
using test::table_row;

static_assert(std::endian::native == std::endian::little);

constexpr Reach NO_COSTLY_STEP{0, false};

TEST_F(ProcTreeTest, OneReadAnswersTheBatchAtNoCost) {
    write_file("net/udp", std::string(TABLE_HEADER) + table_row(0, "010200C0", 53, 7) +
                              table_row(1, "010200C0", 53, 8) + table_row(2, "020200C0", 53, 9));
    TableSnapshots& tables = state().tables;
    std::uint64_t inode = 0;
    // Nothing read yet in this batch, and no costly step allowed: no answer.
    EXPECT_FALSE(
        find_table_inode(root(), tables, PROTO_UDP, ipv4("192.0.2.1"), 53, NO_COSTLY_STEP, inode));
    ASSERT_TRUE(
        find_table_inode(root(), tables, PROTO_UDP, ipv4("192.0.2.1"), 53, Reach::FULL, inode));
    EXPECT_EQ(inode, 7U);  // the first row of the end decides

    // The read answers the batch's later flows without another: the table may change meanwhile.
    write_file("net/udp", std::string(TABLE_HEADER));
    ASSERT_TRUE(
        find_table_inode(root(), tables, PROTO_UDP, ipv4("192.0.2.2"), 53, NO_COSTLY_STEP, inode));
    EXPECT_EQ(inode, 9U);
    EXPECT_FALSE(
        find_table_inode(root(), tables, PROTO_UDP, ipv4("192.0.2.3"), 53, Reach::FULL, inode));
    // The other table is read for itself.
    EXPECT_FALSE(
        find_table_inode(root(), tables, PROTO_TCP, ipv4("192.0.2.1"), 53, Reach::FULL, inode));

    start_table_batch(tables);
    EXPECT_FALSE(
        find_table_inode(root(), tables, PROTO_UDP, ipv4("192.0.2.2"), 53, Reach::FULL, inode));
}

// More ends than the read keeps: the ends it kept are answered from it, the others by a read of
// their own, so every end still gets its first row's answer.
TEST_F(ProcTreeTest, TableTooLargeForOneReadStillAnswersEveryEnd) {
    constexpr unsigned ENDS = TABLE_SNAPSHOT_SLOTS;
    std::string table = TABLE_HEADER;
    for (unsigned port = 1; port <= ENDS; ++port) {
        table += table_row(0, "010200C0", port, 100000 + port);
    }
    table += table_row(0, "010200C0", ENDS, 1);  // a later row of an end never decides
    write_file("net/tcp", table);
    TableSnapshots& tables = state().tables;
    for (const unsigned port : {1U, 2U, ENDS / 2, ENDS - 1, ENDS}) {
        SCOPED_TRACE(port);
        std::uint64_t inode = 0;
        ASSERT_TRUE(find_table_inode(root(), tables, PROTO_TCP, ipv4("192.0.2.1"),
                                     static_cast<std::uint16_t>(port), Reach::FULL, inode));
        EXPECT_EQ(inode, 100000U + port);
    }
    std::uint64_t inode = 0;
    EXPECT_FALSE(
        find_table_inode(root(), tables, PROTO_TCP, ipv4("192.0.2.2"), 1, Reach::FULL, inode));
}

}  // namespace
}  // namespace flowscribe::owner
