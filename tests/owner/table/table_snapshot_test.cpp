// The batch's read of the UDP table: one read answers every flow of the batch, also those that
// may take no costly step, counts the sockets that can be on a local end, and a table too large
// for it still gives every end's answer.
#include "owner/table/table_snapshot.hpp"

#include <bit>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using test::ipv4;
using test::ProcTreeTest;
using test::TABLE_HEADER;
using test::table_row;

static_assert(std::endian::native == std::endian::little);

constexpr Reach NO_COSTLY_STEP{{0, false}, false};

TEST_F(ProcTreeTest, OneReadAnswersTheBatchAtNoCost) {
    write_file("net/udp", std::string(TABLE_HEADER) + table_row(0, "010200C0", 53, 7) +
                              table_row(1, "010200C0", 53, 8) + table_row(2, "020200C0", 53, 9));
    TableSnapshot& table = state().tables;
    start_table_batch(table);
    std::uint64_t inode = 0;
    // Nothing read yet in this batch, and no costly step allowed: no answer.
    EXPECT_FALSE(find_table_inode(root(), table, ipv4("192.0.2.1"), 53, NO_COSTLY_STEP, inode));
    ASSERT_TRUE(find_table_inode(root(), table, ipv4("192.0.2.1"), 53, Reach::FULL, inode));
    EXPECT_EQ(inode, 7U);  // the first row of the end decides

    // The read answers the batch's later flows without another: the table may change meanwhile.
    write_file("net/udp", std::string(TABLE_HEADER));
    ASSERT_TRUE(find_table_inode(root(), table, ipv4("192.0.2.2"), 53, NO_COSTLY_STEP, inode));
    EXPECT_EQ(inode, 9U);
    EXPECT_FALSE(find_table_inode(root(), table, ipv4("192.0.2.3"), 53, Reach::FULL, inode));

    start_table_batch(table);
    EXPECT_FALSE(find_table_inode(root(), table, ipv4("192.0.2.2"), 53, Reach::FULL, inode));
}

// The sockets that can be on a local end: those bound to it and those bound to every address
// on its port, known once the whole table has been read.
TEST_F(ProcTreeTest, RowsOfAnEndAndOfTheWildcardOnItsPortAreCounted) {
    write_file("net/udp", std::string(TABLE_HEADER) + table_row(0, "010200C0", 53, 7) +
                              table_row(1, "010200C0", 53, 8) + table_row(2, "020200C0", 53, 9) +
                              table_row(3, "00000000", 54, 10) + table_row(4, "020200C0", 54, 11));
    TableSnapshot& table = state().tables;
    start_table_batch(table);
    std::uint32_t rows = 0;
    EXPECT_FALSE(count_table_rows(root(), table, ipv4("192.0.2.1"), 53, NO_COSTLY_STEP, rows));
    struct CountCase {
        const char* address;
        std::uint16_t port;
        std::uint32_t rows;
    };
    for (const CountCase& c : {CountCase{"192.0.2.1", 53, 2}, CountCase{"192.0.2.2", 53, 1},
                               CountCase{"192.0.2.2", 54, 2}, CountCase{"192.0.2.3", 54, 1},
                               CountCase{"192.0.2.3", 55, 0}}) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        ASSERT_TRUE(count_table_rows(root(), table, ipv4(c.address), c.port, Reach::FULL, rows));
        EXPECT_EQ(rows, c.rows);
    }
}

// More ends than the read keeps: the ends it kept are answered from it, the others by a read of
// their own, so every end still gets its first row's answer; the count is not known then.
TEST_F(ProcTreeTest, TableTooLargeForOneReadStillAnswersEveryEnd) {
    constexpr unsigned ENDS = TABLE_SNAPSHOT_SLOTS;
    std::string text = TABLE_HEADER;
    for (unsigned port = 1; port <= ENDS; ++port) {
        text += table_row(0, "010200C0", port, 100000 + port);
    }
    text += table_row(0, "010200C0", ENDS, 1);  // a later row of an end never decides
    write_file("net/udp", text);
    TableSnapshot& table = state().tables;
    start_table_batch(table);
    for (const unsigned port : {1U, 2U, ENDS / 2, ENDS - 1, ENDS}) {
        SCOPED_TRACE(port);
        std::uint64_t inode = 0;
        ASSERT_TRUE(find_table_inode(root(), table, ipv4("192.0.2.1"),
                                     static_cast<std::uint16_t>(port), Reach::FULL, inode));
        EXPECT_EQ(inode, 100000U + port);
    }
    std::uint64_t inode = 0;
    EXPECT_FALSE(find_table_inode(root(), table, ipv4("192.0.2.2"), 1, Reach::FULL, inode));
    std::uint32_t rows = 0;
    EXPECT_FALSE(count_table_rows(root(), table, ipv4("192.0.2.1"), 1, Reach::FULL, rows));
}

}  // namespace
}  // namespace flowscribe::owner
