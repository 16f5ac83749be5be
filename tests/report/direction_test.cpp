// Direction of events against tables of local addresses.
#include "report/direction.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipv4_text.hpp"

namespace flowscribe::report {
namespace {

using test::ipv4;

// Checks how a flow's direction follows from which of its two ends appear in a table of local
// addresses, and the arrow and label shown for each direction. Tables are built from dotted texts
// here, or filled by hand where a test needs stale entries or a full array. Addresses are held in
// network byte order throughout, and only the first count entries of a table are valid. The helper
// does not check the array's size, so its lists must stay short enough to fit.
LocalAddressTable table_of(const std::vector<const char*>& texts) {
    LocalAddressTable table{};
    for (const char* text : texts) {
        table.addresses[static_cast<std::size_t>(table.count++)] = ipv4(text);
    }
    return table;
}

struct DirectionCase {
    std::string name;
    std::vector<const char*> local;
    const char* src;
    const char* dst;
    Direction direction;
};

TEST(ClassifyDirection, FollowsWhichEndsAreLocal) {
    const std::vector<DirectionCase> cases = {
        {"EmptyTable", {}, "127.0.0.1", "127.0.0.1", Direction::FORWARD},
        {"LoopbackBothEnds", {"127.0.0.1"}, "127.0.0.1", "127.0.0.1", Direction::LOOP},
        {"LoopbackSourceOnly", {"127.0.0.1"}, "127.0.0.1", "10.0.0.9", Direction::OUT},
        {"LoopbackDestinationOnly", {"127.0.0.1"}, "10.0.0.9", "127.0.0.1", Direction::IN},
        {"NeitherEnd", {"127.0.0.1", "10.0.0.5"}, "10.0.0.7", "10.0.0.9", Direction::FORWARD},
        {"TwoLocalAddresses", {"127.0.0.1", "10.0.0.5"}, "10.0.0.5", "127.0.0.1", Direction::LOOP},
        {"LastEntry", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.9", "10.0.0.3", Direction::IN},
        {"DuplicateEntries", {"10.0.0.5", "10.0.0.5"}, "10.0.0.5", "10.0.0.9", Direction::OUT},
        {"SameSubnetIsNotLocal", {"10.0.0.5"}, "10.0.0.6", "10.0.0.9", Direction::FORWARD},
        {"ZeroSourceNotInTable", {"10.0.0.5"}, "0.0.0.0", "10.0.0.5", Direction::IN},
        {"ZeroSourceInTable", {"0.0.0.0", "10.0.0.5"}, "0.0.0.0", "10.0.0.9", Direction::OUT},
    };
    for (const DirectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalAddressTable table = table_of(c.local);
        conntrack::FlowEvent event{};
        event.src_addr = ipv4(c.src);
        event.dst_addr = ipv4(c.dst);
        const Classification result = classify_direction(event, table);
        EXPECT_EQ(result.direction, c.direction);
        // Each direction stands for exactly one pair of flags.
        EXPECT_EQ(result.src_is_local,
                  c.direction == Direction::LOOP || c.direction == Direction::OUT);
        // For IN, for example, the source flag must be false and this one true; FORWARD needs both
        // false.
        EXPECT_EQ(result.dst_is_local,
                  c.direction == Direction::LOOP || c.direction == Direction::IN);
    }
}

TEST(IsLocalAddress, LooksOnlyAtValidEntries) {
    LocalAddressTable table = table_of({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    // Index 5 lies past the count of 3, like an entry left over from a longer table, and must not
    // match.
    table.addresses[5] = ipv4("10.0.0.6");
    EXPECT_TRUE(is_local_address(table, ipv4("10.0.0.3")));
    EXPECT_FALSE(is_local_address(table, ipv4("10.0.0.6")));

    table.count = 0;
    EXPECT_FALSE(is_local_address(table, ipv4("10.0.0.1")));
    // The count is signed, and a negative one must act as empty. Converted to unsigned for the
    // comparison, -1 would become a huge bound.
    table.count = -1;
    EXPECT_FALSE(is_local_address(table, ipv4("10.0.0.1")));
}

TEST(IsLocalAddress, ComparesAllBitsInNetworkOrder) {
    const LocalAddressTable table = table_of({"10.0.0.1"});
    EXPECT_TRUE(is_local_address(table, htonl(0x0a000001U)));
    // The same number in host order must not match. This expectation needs a little-endian host,
    // as htonl changes nothing on a big-endian one.
    EXPECT_FALSE(is_local_address(table, 0x0a000001U));
    // Differs from the listed address in a single bit of the third octet, so a comparison of only
    // some octets could be caught.
    EXPECT_FALSE(is_local_address(table, htonl(0x0a000101U)));
}

TEST(IsLocalAddress, FullTableMatchesItsLastEntry) {
    LocalAddressTable table{};
    for (std::uint32_t i = 0; i < MAX_LOCAL_ADDRESSES; ++i) {
        table.addresses[i] = htonl(0x0a000000U + i);
    }
    table.count = MAX_LOCAL_ADDRESSES;
    // The literals rest on a capacity of 64: entries 0 to 63 are filled, so offset 63 is the last
    // match and 64 the first miss. Both must move if MAX_LOCAL_ADDRESSES changes.
    EXPECT_TRUE(is_local_address(table, htonl(0x0a000000U + 63)));
    EXPECT_FALSE(is_local_address(table, htonl(0x0a000000U + 64)));
}

TEST(DirectionTexts, ArrowsAndFourCharacterLabels) {
    struct Texts {
        Direction direction;
        std::string arrow;
        std::string label;
    };
    // Labels carry trailing blanks up to four characters, which keeps the columns after them
    // aligned; the blanks are part of the expected text.
    const std::vector<Texts> expected = {
        {Direction::LOOP, "<=>", "LOOP"},
        {Direction::OUT, "==>", "OUT "},
        {Direction::IN, "<==", "IN  "},
        {Direction::FORWARD, "-->", "FWD "},
    };
    for (const Texts& t : expected) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ(direction_arrow(t.direction), t.arrow);
        EXPECT_EQ(direction_label(t.direction), t.label);
    }
}

}  // namespace
}  // namespace flowscribe::report
