// Every lookup path closes what it opens: over thousands of lookups that find, miss and fail in
// different ways the process's descriptor count grows by no more than what the owner record
// keeps open, and closing the record gives back every one of them.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clock/monotonic_clock.hpp"
#include "netlink/wire.hpp"
#include "owner/attribution.hpp"
#include "owner/endpoint_lookup.hpp"
#include "owner/owner.hpp"
#include "owner/proc/holder_search.hpp"
#include "support/descriptor_count.hpp"
#include "support/proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using netlink::PROTO_TCP;
using netlink::PROTO_UDP;
using test::ipv4;
using test::open_descriptor_count;
using test::ProcTreeTest;
using test::table_row;

// What a record may keep open: the kernel lookup's socket, the UDP table being read (its file or
// its dump), and a comm file and a directory for each recent owner.
constexpr int MOST_KEPT = 3 + 2 * static_cast<int>(RECENT_OWNER_COUNT);

int endpoint_owner(OwnerState& state, std::uint8_t protocol, std::uint16_t port,
                   SocketOwner& owner) {
    // A documentation address: the kernel has no socket for it, so the fixture's table answers.
    const FlowEnds ends{.local_addr = ipv4("192.0.2.1"), .local_port = port};
    return find_socket_owner(state, protocol, ends, Side::DESTINATION, state.flow_after_boottime_ns,
                             Reach::FULL, owner) == EndpointAnswer::NAMED
               ? 1
               : 0;
}

TEST_F(ProcTreeTest, LookupsLeaveNoDescriptorOpen) {
    write_file("net/udp", std::string(test::TABLE_HEADER) + table_row(0, "010200C0", 80, 301) +
                              table_row(1, "010200C0", 81, 302) + table_row(2, "010200C0", 82, 0) +
                              table_row(3, "010200C0", 83, 999));
    add_holder(301, 301, "found\n");
    add_link("302/fd/3", "socket:[302]");  // found without a comm file
    add_stat(302, test::START_AT_BOOT);
    add_link("303/fd/3", "pipe:[999]");
    write_file("304/fd", "not a directory");
    const std::string missing_root = std::string(root()) + "/missing";
    auto missing = std::make_unique<OwnerState>();
    open_owner_state(*missing, missing_root.c_str(), RowSource::TABLE_FILE);
    start_owner_batch(*missing, clock::monotonic_ns());

    const int before = open_descriptor_count();
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        SocketOwner owner;
        found += endpoint_owner(state(), PROTO_UDP, 80, owner);   // found
        found += endpoint_owner(state(), PROTO_UDP, 81, owner);   // no comm
        found += endpoint_owner(state(), PROTO_UDP, 82, owner);   // inode 0
        found += endpoint_owner(state(), PROTO_UDP, 83, owner);   // no holder
        found += endpoint_owner(state(), PROTO_UDP, 84, owner);   // no row
        found += endpoint_owner(state(), PROTO_TCP, 80, owner);   // the kernel's only
        found += endpoint_owner(*missing, PROTO_UDP, 80, owner);  // no root
        found += find_process_by_socket_inode(missing_root.c_str(), missing->search, 301, owner);
        start_batch();
        start_owner_batch(*missing, clock::monotonic_ns());
    }
    EXPECT_EQ(found, 2 * 2000);
    EXPECT_LE(open_descriptor_count(), before + 2 * MOST_KEPT);
    close_owner_state(state());
    close_owner_state(*missing);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ProcTreeTest, HolderSearchesLeaveNoDescriptorOpen) {
    add_holder(401, 401, "found\n");
    add_link("402/fd/3", "socket:[402]");  // found without a comm file
    add_link("403/fd/3", "socket:[403]");  // goes stale and comes back
    add_link("404/fd/3", "pipe:[499]");
    write_file("405/fd", "not a directory");
    const std::filesystem::path flipping = std::filesystem::path(root()) / "403/fd/3";
    const std::string missing_root = std::string(root()) + "/missing";
    HolderSearch& search = state().search;
    auto missing = std::make_unique<HolderSearch>();

    const int before = open_descriptor_count();
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        SocketOwner owner;
        found += find_process_by_socket_inode(root(), search, 401, owner);  // hit
        found += find_process_by_socket_inode(root(), search, 402, owner);  // hit, no comm
        found += find_process_by_socket_inode(root(), search, 403, owner);  // hit or scan
        found += find_process_by_socket_inode(root(), search, 499, owner);  // no holder
        std::filesystem::remove(flipping);
        EXPECT_EQ(symlink(i % 2 == 0 ? "socket:[493]" : "socket:[403]", flipping.c_str()), 0);
        if (i % 100 == 0) {
            found += find_process_by_socket_inode(missing_root.c_str(), *missing, 401, owner);
        }
    }
    EXPECT_EQ(found, 2000 * 2 + 1000);
    EXPECT_LE(open_descriptor_count(), before + MOST_KEPT);
    close_holder_search(search);
    close_holder_search(*missing);
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace flowscribe::owner
