// Every lookup path closes what it opens: the process's descriptor count stays the same over
// thousands of lookups that find, miss and fail in different ways.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "conntrack/wire.hpp"
#include "descriptor_count.hpp"
#include "owner/attribution.hpp"
#include "owner/process_scan.hpp"
#include "proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using conntrack::PROTO_TCP;
using conntrack::PROTO_UDP;
using test::ipv4;
using test::open_descriptor_count;
using test::ProcTreeTest;
using test::table_row;

TEST_F(ProcTreeTest, LookupsLeaveNoDescriptorOpen) {
    write_file("net/tcp", std::string(test::TABLE_HEADER) + table_row(0, "0100007F", 80, 301) +
                              table_row(1, "0100007F", 81, 302) + table_row(2, "0100007F", 82, 0) +
                              table_row(3, "0100007F", 83, 999));
    add_holder(301, 301, "found\n");
    add_link("302/fd/3", "socket:[302]");  // found without a comm file
    add_link("303/fd/3", "pipe:[999]");
    write_file("304/fd", "not a directory");
    const std::string missing_root = std::string(root()) + "/missing";
    const std::uint32_t loopback = ipv4("127.0.0.1");

    const int before = open_descriptor_count();
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        SocketOwner owner;
        found += find_socket_owner(root(), PROTO_TCP, loopback, 80, owner);  // found
        found += find_socket_owner(root(), PROTO_TCP, loopback, 81, owner);  // no comm
        found += find_socket_owner(root(), PROTO_TCP, loopback, 82, owner);  // inode 0
        found += find_socket_owner(root(), PROTO_TCP, loopback, 83, owner);  // no holder
        found += find_socket_owner(root(), PROTO_TCP, loopback, 84, owner);  // no row
        found += find_socket_owner(root(), PROTO_UDP, loopback, 80, owner);  // no table
        found += find_socket_owner(missing_root.c_str(), PROTO_TCP, loopback, 80, owner);
        found += find_process_by_socket_inode(missing_root.c_str(), 301, owner);  // no root
    }
    EXPECT_EQ(found, 2 * 2000);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ProcTreeTest, IndexedLookupsLeaveNoDescriptorOpen) {
    add_holder(401, 401, "found\n");
    add_link("402/fd/3", "socket:[402]");  // found without a comm file
    add_link("403/fd/3", "socket:[403]");  // goes stale and comes back
    add_link("404/fd/3", "pipe:[499]");
    write_file("405/fd", "not a directory");
    const std::filesystem::path flipping = std::filesystem::path(root()) / "403/fd/3";
    const std::string missing_root = std::string(root()) + "/missing";

    const int before = open_descriptor_count();
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        SocketOwner owner;
        found += find_process_by_socket_inode_indexed(root(), 401, owner);  // hit
        found += find_process_by_socket_inode_indexed(root(), 402, owner);  // hit, no comm
        found += find_process_by_socket_inode_indexed(root(), 403, owner);  // hit or scan
        found += find_process_by_socket_inode_indexed(root(), 499, owner);  // no holder
        std::filesystem::remove(flipping);
        EXPECT_EQ(symlink(i % 2 == 0 ? "socket:[493]" : "socket:[403]", flipping.c_str()), 0);
        if (i % 100 == 0) {
            found += find_process_by_socket_inode_indexed(missing_root.c_str(), 401, owner);
        }
    }
    EXPECT_EQ(found, 2000 * 2 + 1000);
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace flowscribe::owner
