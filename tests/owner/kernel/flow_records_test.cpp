// The flow records the daemon keeps from the kernel's ring: taken once by their flow (its tuple
// and zone), a flow's later record in place of its earlier one, the oldest dropped when every
// place is taken, records sent before a moment forgotten, and right through every mix of puts
// and takes, against a plain model.
#include "owner/kernel/flow_records.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "owner/proc/process_start.hpp"

namespace flowscribe::owner {
namespace {

FlowStart record(std::uint32_t src, std::uint16_t src_port, std::uint32_t pid,
                 std::uint8_t protocol = 17, std::uint16_t zone = 0, std::uint64_t sent_ns = 0) {
    FlowStart start{};
    start.zone = zone;
    start.sent_ns = sent_ns;
    start.src_addr = src;
    start.dst_addr = 0x0100007fU;
    start.src_port = static_cast<std::uint16_t>(src_port << 8U | src_port >> 8U);  // on the wire
    start.dst_port = 0x3500;                                                       // 53
    start.protocol = protocol;
    start.pid = pid;
    return start;
}

TEST(FlowRecords, ARecordIsTakenOnceByItsFlow) {
    const auto records = std::make_unique<FlowRecords>();
    put_flow_record(*records, record(1, 40000, 7));
    put_flow_record(*records, record(1, 40000, 8, 6));  // the same ends, another protocol
    FlowStart got{};
    const FlowKey key = key_of(record(1, 40000, 0));
    EXPECT_EQ(key.src_port, 40000);  // host order, as the event gives it
    EXPECT_EQ(key.dst_port, 53);
    ASSERT_TRUE(take_flow_record(*records, key, got));
    EXPECT_EQ(got.pid, 7U);
    EXPECT_FALSE(take_flow_record(*records, key, got));
    ASSERT_TRUE(take_flow_record(*records, key_of(record(1, 40000, 0, 6)), got));
    EXPECT_EQ(got.pid, 8U);
}

// The same tuple in two conntrack zones is two flows: each zone's event takes its own record.
TEST(FlowRecords, EachZoneHasItsOwnRecord) {
    const auto records = std::make_unique<FlowRecords>();
    put_flow_record(*records, record(1, 40000, 20, 17, 2));
    put_flow_record(*records, record(1, 40000, 10));
    FlowStart got{};
    ASSERT_TRUE(take_flow_record(*records, key_of(record(1, 40000, 0, 17, 2)), got));
    EXPECT_EQ(got.pid, 20U);
    EXPECT_FALSE(take_flow_record(*records, key_of(record(1, 40000, 0, 17, 3)), got));
    ASSERT_TRUE(take_flow_record(*records, key_of(record(1, 40000, 0)), got));
    EXPECT_EQ(got.pid, 10U);
}

// Records go oldest first up to the first one sent at or after the moment; one already taken,
// or moved on by a later record of its flow, is passed over; one put out of order (sent before
// the moment, after a newer one) waits for a later call.
TEST(FlowRecords, RecordsSentBeforeAMomentAreForgotten) {
    const auto records = std::make_unique<FlowRecords>();
    FlowStart got{};
    put_flow_record(*records, record(1, 1, 1, 17, 0, 100));
    put_flow_record(*records, record(2, 2, 2, 17, 0, 200));
    put_flow_record(*records, record(3, 3, 3, 17, 0, 300));
    put_flow_record(*records, record(1, 1, 4, 17, 0, 400));  // flow 1 again, moved on
    ASSERT_TRUE(take_flow_record(*records, key_of(record(2, 2, 0)), got));
    put_flow_record(*records, record(5, 5, 5, 17, 0, 500));
    put_flow_record(*records, record(6, 6, 6, 17, 0, 450));  // out of order
    forget_records_sent_before(*records, 350);
    EXPECT_FALSE(take_flow_record(*records, key_of(record(3, 3, 0)), got));
    forget_records_sent_before(*records, 480);
    for (const auto& [flow, pid] : {std::pair{1U, 0U}, {5U, 5U}, {6U, 6U}}) {
        SCOPED_TRACE(flow);
        const bool found = take_flow_record(
            *records, key_of(record(flow, static_cast<std::uint16_t>(flow), 0)), got);
        ASSERT_EQ(found, pid != 0);
        if (found) {
            EXPECT_EQ(got.pid, pid);
        }
    }
    // Every place taken and overwritten: the ages start again past the overwritten ones.
    for (std::uint32_t i = 0; i < 2 * FLOW_RECORD_SLOTS; ++i) {
        put_flow_record(*records, record(i, static_cast<std::uint16_t>(i), i + 1, 17, 0, 1000 + i));
    }
    forget_records_sent_before(*records, 1000 + 2 * FLOW_RECORD_SLOTS - 1);
    const std::uint32_t last = 2 * FLOW_RECORD_SLOTS - 1;
    EXPECT_FALSE(take_flow_record(
        *records, key_of(record(last - 1, static_cast<std::uint16_t>(last - 1), 0)), got));
    ASSERT_TRUE(
        take_flow_record(*records, key_of(record(last, static_cast<std::uint16_t>(last), 0)), got));
    EXPECT_EQ(got.pid, last + 1);
}

TEST(FlowRecords, ALaterRecordOfAFlowTakesTheEarliersPlace) {
    const auto records = std::make_unique<FlowRecords>();
    put_flow_record(*records, record(2, 1, 10));
    put_flow_record(*records, record(2, 1, 11));
    FlowStart got{};
    ASSERT_TRUE(take_flow_record(*records, key_of(record(2, 1, 0)), got));
    EXPECT_EQ(got.pid, 11U);
    EXPECT_FALSE(take_flow_record(*records, key_of(record(2, 1, 0)), got));
}

TEST(FlowRecords, TheOldestGoesWhenEveryPlaceIsTaken) {
    const auto records = std::make_unique<FlowRecords>();
    for (std::uint32_t i = 0; i <= FLOW_RECORD_SLOTS; ++i) {
        put_flow_record(*records, record(i, static_cast<std::uint16_t>(i), i + 1));
    }
    FlowStart got{};
    EXPECT_FALSE(take_flow_record(*records, key_of(record(0, 0, 0)), got));
    for (const std::uint32_t i : {1U, 2U, static_cast<std::uint32_t>(FLOW_RECORD_SLOTS)}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(
            take_flow_record(*records, key_of(record(i, static_cast<std::uint16_t>(i), 0)), got));
        EXPECT_EQ(got.pid, i + 1);
    }
}

// Random puts and takes over few addresses and ports, so that flows collide in the index and
// places are used again, against a model of the same rules: every put takes the next place of
// the ring, whatever is there going.
TEST(FlowRecords, AgreesWithAPlainModel) {
    const auto records = std::make_unique<FlowRecords>();
    using Key = std::tuple<std::uint32_t, std::uint16_t>;
    std::map<Key, std::pair<std::uint32_t, std::uint64_t>> kept;  // flow -> pid, its put
    std::map<std::uint64_t, Key> by_put;                          // the puts still kept
    std::uint64_t puts = 0;
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible.
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> address(1, 40);
    std::uniform_int_distribution<int> port(1, 3000);
    std::uniform_int_distribution<int> action(0, 2);
    const auto forget = [&](const Key& key) {
        const auto at = kept.find(key);
        if (at != kept.end()) {
            by_put.erase(at->second.second);
            kept.erase(at);
        }
    };
    for (std::uint32_t step = 1; step <= 4 * FLOW_RECORD_SLOTS; ++step) {
        const Key key{address(random), static_cast<std::uint16_t>(port(random))};
        const FlowStart start = record(std::get<0>(key), std::get<1>(key), step);
        if (action(random) != 0) {
            put_flow_record(*records, start);
            forget(key);
            if (puts >= FLOW_RECORD_SLOTS) {
                const auto overwritten = by_put.find(puts - FLOW_RECORD_SLOTS);
                if (overwritten != by_put.end()) {
                    forget(Key{overwritten->second});
                }
            }
            kept[key] = {step, puts};
            by_put[puts] = key;
            ++puts;
            continue;
        }
        FlowStart got{};
        const bool found = take_flow_record(*records, key_of(start), got);
        const auto expected = kept.find(key);
        ASSERT_EQ(found, expected != kept.end()) << step;
        if (found) {
            ASSERT_EQ(got.pid, expected->second.first) << step;
            forget(key);
        }
    }
}

// A process started at tick T had started by the end of that tick, not before.
TEST(ProcessStart, AStartIsKnownToTheTick) {
    const std::int64_t tick_ns = 1'000'000'000 / sysconf(_SC_CLK_TCK);
    EXPECT_TRUE(started_by(100, 101 * tick_ns));
    EXPECT_FALSE(started_by(100, 101 * tick_ns - 1));
    EXPECT_FALSE(started_by(100, 100 * tick_ns));
    EXPECT_FALSE(started_by(0, 0));
    EXPECT_FALSE(started_by(UINT64_MAX, INT64_MAX));
}

}  // namespace
}  // namespace flowscribe::owner
