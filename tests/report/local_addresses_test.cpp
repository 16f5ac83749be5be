// Filling the local address table from crafted interface lists.
#include "report/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace flowscribe::report {
namespace {

// Negative, so it cannot be mistaken for a real address family such as AF_INET.
constexpr int NO_ADDRESS = -1;

struct Interface {
    int family;           // NO_ADDRESS for an entry whose ifa_addr is null
    std::uint32_t value;  // host order; the IPv4 address of an AF_INET entry
    unsigned flags;
};

Interface inet(std::uint32_t value, unsigned flags = IFF_UP) {
    return {AF_INET, value, flags};
}

// A linked interface list as getifaddrs gives it, owned by the test.
struct InterfaceList {
    // Each node points to the next node and to its entry in addresses. Neither vector may grow
    // once linked, and a copy of the list would still point into the original's buffers.
    std::vector<ifaddrs> nodes;
    std::vector<sockaddr_storage> addresses;
};

// Moving the list keeps the vectors' buffers, so its links stay valid.
InterfaceList make_list(const std::vector<Interface>& interfaces) {
    // Both vectors get their full size before any link is made, so no later growth can move an
    // element that is pointed to. Their elements start zeroed, so fields not set below stay null
    // or zero.
    InterfaceList list{std::vector<ifaddrs>(interfaces.size()),
                       std::vector<sockaddr_storage>(interfaces.size())};
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const Interface& interface = interfaces[i];
        sockaddr_storage& storage = list.addresses[i];
        if (interface.family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // Tests give addresses in host order and the socket structure holds network order.
            // HOST, 0x0a000005, becomes the bytes 10, 0, 0, 5, and stored() turns them back.
            address.sin_addr.s_addr = htonl(interface.value);
            std::memcpy(&storage, &address, sizeof address);
        } else if (interface.family == AF_INET6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            // An address whose first four bytes would pass for IPv4 if read as one.
            address.sin6_addr.s6_addr[0] = 10;
            std::memcpy(&storage, &address, sizeof address);
        } else {
            // NO_ADDRESS entries come through here as well, but their ifa_addr is set to null
            // below, so nothing in the list leads to this storage.
            storage.ss_family = static_cast<sa_family_t>(interface.family);
        }
        ifaddrs& node = list.nodes[i];
        node.ifa_flags = interface.flags;
        node.ifa_addr =
            interface.family == NO_ADDRESS ? nullptr : reinterpret_cast<sockaddr*>(&storage);
        // The last node ends the list with null. With three interfaces, nodes 0 and 1 link onward
        // and node 2 does not.
        node.ifa_next = i + 1 < interfaces.size() ? &list.nodes[i + 1] : nullptr;
    }
    return list;
}

// An empty list is a null head. This is tested explicitly because data() on an empty vector need
// not return null. The pointer is good only while the list lives.
const ifaddrs* head(const InterfaceList& list) {
    return list.nodes.empty() ? nullptr : list.nodes.data();
}

// Reads just the first count slots and converts them to host order, so results compare directly
// with the constants below. Order and duplicates are kept.
std::vector<std::uint32_t> stored(const LocalAddressTable& table) {
    std::vector<std::uint32_t> values;
    values.reserve(static_cast<std::size_t>(table.count));
    for (std::int32_t i = 0; i < table.count; ++i) {
        values.push_back(ntohl(table.addresses[static_cast<std::size_t>(i)]));
    }
    return values;
}

// Consecutive addresses make every entry distinct, so a dropped or reordered one shows in the
// comparison. numbered(FIRST, 70) runs from FIRST to FIRST + 69.
std::vector<Interface> numbered(std::uint32_t first, std::uint32_t count) {
    std::vector<Interface> interfaces;
    interfaces.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        interfaces.push_back(inet(first + i));
    }
    return interfaces;
}

// The expected counterpart of numbered(): plain host-order values for the same range, built
// without going through an interface list.
std::vector<std::uint32_t> numbers(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> values;
    values.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        values.push_back(first + i);
    }
    return values;
}

constexpr std::uint32_t LOOPBACK = 0x7f000001;
constexpr std::uint32_t HOST = 0x0a000005;
constexpr std::uint32_t OTHER_HOST = 0xc0a80101;
constexpr std::uint32_t FIRST = 0x0a010000;

// One row of the table below; expected holds host-order addresses in the order they should be
// stored.
struct FillCase {
    std::string name;
    std::vector<Interface> interfaces;
    std::vector<std::uint32_t> expected;
};

TEST(FillLocalAddresses, TakesIpv4AddressesInListOrder) {
    std::vector<Interface> mixed = {
        {AF_PACKET, 0, IFF_UP | IFF_LOOPBACK},
        inet(LOOPBACK, IFF_UP | IFF_LOOPBACK),
        {AF_INET6, 0, IFF_UP | IFF_LOOPBACK},
        {NO_ADDRESS, 0, IFF_UP},
        {AF_PACKET, 0, IFF_UP},
        inet(HOST),
        {AF_INET6, 0, IFF_UP},
        {AF_UNIX, 0, IFF_UP},
    };
    // Entries passed over take no slot, so the limit still admits 64 addresses after them.
    std::vector<Interface> overfull = numbered(FIRST, 70);
    // The three skipped entries go in front, making 73 in all. If they used up slots, only 61
    // addresses would be stored instead of 64.
    overfull.insert(overfull.begin(),
                    {{AF_INET6, 0, IFF_UP}, {NO_ADDRESS, 0, 0}, {AF_PACKET, 0, IFF_UP}});

    const std::vector<FillCase> cases = {
        {"EmptyList", {}, {}},
        {"LoopbackOnly", {inet(LOOPBACK, IFF_UP | IFF_LOOPBACK)}, {LOOPBACK}},
        {"FamiliesOtherThanIpv4Skipped", mixed, {LOOPBACK, HOST}},
        {"NoIpv4Address", {{AF_PACKET, 0, IFF_UP}, {AF_INET6, 0, IFF_UP}, {NO_ADDRESS, 0, 0}}, {}},
        {"DownInterfacesCount", {inet(HOST, 0), inet(OTHER_HOST, IFF_UP)}, {HOST, OTHER_HOST}},
        {"DuplicatesKept", {inet(HOST), inet(LOOPBACK), inet(HOST)}, {HOST, LOOPBACK, HOST}},
        {"ZeroAddressKept", {inet(0)}, {0}},
        {"ExactlySixtyFour", numbered(FIRST, 64), numbers(FIRST, 64)},
        {"SeventyKeepsFirstSixtyFour", numbered(FIRST, 70), numbers(FIRST, 64)},
        {"SkippedEntriesTakeNoSlot", overfull, numbers(FIRST, 64)},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const InterfaceList list = make_list(c.interfaces);
        // A fresh table for each case, since filling appends to what is already there and the
        // count would carry over.
        LocalAddressTable table{};
        fill_local_addresses(head(list), table);
        EXPECT_EQ(stored(table), c.expected);
    }
}

TEST(FillLocalAddresses, AppendsUpToTheLimit) {
    LocalAddressTable table{};
    // Pretends 62 slots are taken, leaving two. Of the five addresses offered, the first two land
    // in slots 62 and 63 and the other three are dropped.
    table.count = 62;
    const InterfaceList list = make_list(numbered(FIRST, 5));
    fill_local_addresses(head(list), table);
    ASSERT_EQ(table.count, MAX_LOCAL_ADDRESSES);
    EXPECT_EQ(ntohl(table.addresses[62]), FIRST);
    EXPECT_EQ(ntohl(table.addresses[63]), FIRST + 1);

    // A call on a full table must leave the count at the limit, not step past the end of the
    // array.
    fill_local_addresses(head(list), table);
    EXPECT_EQ(table.count, MAX_LOCAL_ADDRESSES);
}

// The system's own list: always within bounds, and under the leak checker the list is released.
TEST(LoadLocalAddresses, FillsFromTheSystemList) {
    // The addresses depend on the machine running the test, so only the bounds of the count can be
    // checked. Zero is accepted, for a system with no IPv4 address.
    LocalAddressTable table{};
    load_local_addresses(table);
    EXPECT_GE(table.count, 0);
    EXPECT_LE(table.count, MAX_LOCAL_ADDRESSES);
}

}  // namespace
}  // namespace flowscribe::report
