// The socket index on small tables: entries, probes that wrap around the end, tombstones, the
// fill limit, and a long run of mixed operations checked against a map.
#include "owner/proc/socket_index.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace flowscribe::owner {
namespace {

constexpr std::size_t SMALL = 8;
constexpr std::size_t SMALL_LIMIT = 6;  // three quarters of 8

SocketHolder holder(std::int32_t pid, std::int32_t fd = 3, std::uint32_t identity = 1) {
    return SocketHolder{pid, fd, identity};
}

// Only this test looks at where entries land: the slot now holding `inode`, or SMALL.
std::size_t slot_of(const std::array<IndexSlot, SMALL>& slots, std::uint64_t inode) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].inode == inode && slots[i].state != 0) {
            return i;
        }
    }
    return SMALL;
}

// Inodes whose probe starts at the last slot of an 8-slot table, found by putting each alone.
std::vector<std::uint64_t> inodes_starting_at_last_slot(std::size_t wanted) {
    std::vector<std::uint64_t> found;
    for (std::uint64_t inode = 1; found.size() < wanted && inode < 100000; ++inode) {
        std::array<IndexSlot, SMALL> slots{};
        SocketIndex index{slots};
        EXPECT_TRUE(index_put(index, inode, holder(1)));
        if (slot_of(slots, inode) == SMALL - 1) {
            found.push_back(inode);
        }
    }
    return found;
}

void expect_holder(const SocketIndex& index, std::uint64_t inode, const SocketHolder& expected) {
    SocketHolder got{-7, -7, 7};
    ASSERT_TRUE(index_find(index, inode, got)) << inode;
    EXPECT_EQ(got.pid, expected.pid);
    EXPECT_EQ(got.fd, expected.fd);
    EXPECT_EQ(got.identity, expected.identity);
}

void expect_absent(const SocketIndex& index, std::uint64_t inode) {
    SocketHolder got{-7, -7, 7};
    EXPECT_FALSE(index_find(index, inode, got)) << inode;
    EXPECT_EQ(got.pid, -7);
    EXPECT_EQ(got.fd, -7);
    EXPECT_EQ(got.identity, 7U);
}

TEST(SocketIndex, PutFindReplaceForget) {
    std::array<IndexSlot, SMALL> slots{};
    SocketIndex index{slots};
    expect_absent(index, 500);
    index_forget(index, 500);  // nothing to forget

    ASSERT_TRUE(index_put(index, 500, holder(10, 3, 1)));
    ASSERT_TRUE(index_put(index, 501, holder(11, 4, 2)));
    ASSERT_TRUE(index_put(index, 0, holder(12, 5, 3)));  // any number is a key
    expect_holder(index, 500, holder(10, 3, 1));
    expect_holder(index, 501, holder(11, 4, 2));
    expect_holder(index, 0, holder(12, 5, 3));

    ASSERT_TRUE(index_put(index, 500, holder(20, 9, 4)));
    expect_holder(index, 500, holder(20, 9, 4));
    EXPECT_EQ(index.used, 3U);

    index_forget(index, 500);
    expect_absent(index, 500);
    expect_holder(index, 501, holder(11, 4, 2));
    expect_holder(index, 0, holder(12, 5, 3));
}

TEST(SocketIndex, ProbesWrapAroundTheEndAndPassTombstones) {
    const std::vector<std::uint64_t> last = inodes_starting_at_last_slot(3);
    ASSERT_EQ(last.size(), 3U);
    std::array<IndexSlot, SMALL> slots{};
    SocketIndex index{slots};

    ASSERT_TRUE(index_put(index, last[0], holder(1)));
    ASSERT_TRUE(index_put(index, last[1], holder(2)));
    EXPECT_EQ(slot_of(slots, last[0]), SMALL - 1);
    EXPECT_EQ(slot_of(slots, last[1]), 0U);  // wrapped to the first slot
    expect_holder(index, last[1], holder(2));

    // The tombstone in the last slot is passed over, and the probe still wraps.
    index_forget(index, last[0]);
    expect_absent(index, last[0]);
    expect_holder(index, last[1], holder(2));

    // A put of the wrapped entry replaces it where it is, leaving no second copy behind.
    ASSERT_TRUE(index_put(index, last[1], holder(3)));
    EXPECT_EQ(slot_of(slots, last[1]), 0U);
    index_forget(index, last[1]);
    expect_absent(index, last[1]);

    // A new inode on the same path takes the first tombstone; no free slot is used up.
    const std::size_t used = index.used;
    ASSERT_TRUE(index_put(index, last[2], holder(4)));
    EXPECT_EQ(slot_of(slots, last[2]), SMALL - 1);
    EXPECT_EQ(index.used, used);
    expect_holder(index, last[2], holder(4));
}

TEST(SocketIndex, FullTableRefusesNewInodesUntilCleared) {
    std::array<IndexSlot, SMALL> slots{};
    SocketIndex index{slots};
    std::uint64_t inode = 1000;
    for (std::size_t i = 0; i < SMALL_LIMIT; ++i, ++inode) {
        ASSERT_TRUE(index_put(index, inode, holder(static_cast<std::int32_t>(inode))));
    }
    EXPECT_FALSE(index_put(index, inode, holder(1)));
    expect_absent(index, inode);
    for (std::uint64_t kept = 1000; kept < inode; ++kept) {
        expect_holder(index, kept, holder(static_cast<std::int32_t>(kept)));
    }
    // Replacing an entry and taking its own tombstone back need no free slot.
    EXPECT_TRUE(index_put(index, 1000, holder(7)));
    index_forget(index, 1001);
    EXPECT_TRUE(index_put(index, 1001, holder(8)));
    expect_holder(index, 1001, holder(8));
    EXPECT_FALSE(index_put(index, inode, holder(1)));

    index_clear(index);
    EXPECT_EQ(index.used, 0U);
    for (std::uint64_t gone = 1000; gone < inode; ++gone) {
        expect_absent(index, gone);
    }
    EXPECT_TRUE(index_put(index, inode, holder(9)));
    expect_holder(index, inode, holder(9));
}

TEST(SocketIndex, EmptyStorageHoldsNothing) {
    SocketIndex index{};
    EXPECT_FALSE(index_put(index, 1, holder(1)));
    expect_absent(index, 1);
    index_forget(index, 1);
    index_clear(index);
}

// Puts, forgets and finds at random over few keys, so that paths cross, wrap and fill up with
// tombstones; a refused put empties the index, as its user does.
TEST(SocketIndex, MixedOperationsAgreeWithAMap) {
    for (const std::size_t size : {1U, 2U, 3U, 4U, 7U, 8U, 16U, 61U}) {
        SCOPED_TRACE(size);
        std::vector<IndexSlot> slots(size);
        SocketIndex index{slots};
        std::map<std::uint64_t, std::int32_t> model;
        std::mt19937 random(static_cast<std::mt19937::result_type>(size));
        std::uniform_int_distribution<std::uint64_t> key(1, size * 2 + 2);
        std::uniform_int_distribution<int> operation(0, 2);
        for (std::int32_t step = 1; step <= 20000; ++step) {
            const std::uint64_t inode = key(random);
            switch (operation(random)) {
                case 0:
                    if (!index_put(index, inode, holder(step))) {
                        EXPECT_EQ(model.count(inode), 0U);
                        index_clear(index);
                        model.clear();
                        if (!index_put(index, inode, holder(step))) {
                            EXPECT_EQ(size, 1U);
                            break;
                        }
                    }
                    model[inode] = step;
                    break;
                case 1:
                    index_forget(index, inode);
                    model.erase(inode);
                    break;
                default: {
                    const auto it = model.find(inode);
                    if (it == model.end()) {
                        expect_absent(index, inode);
                    } else {
                        expect_holder(index, inode, holder(it->second));
                    }
                }
            }
            ASSERT_LE(index.used * 4, size * 3);
        }
    }
}

}  // namespace
}  // namespace flowscribe::owner
