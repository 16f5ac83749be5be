// What the holder search takes for a process and for a socket descriptor, over fixture proc
// trees built from real directories and symbolic links.
#include "owner/proc/descriptor_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "owner/proc/holder_search.hpp"
#include "support/proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using test::ProcTreeTest;

// The pid and name are values no fixture process has, so a test can tell that a search left the
// owner alone.
SocketOwner untouched_owner() {
    return SocketOwner{.pid = -1, .name = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}};
}

// The holder of `inode` under `root`, found by a search of its own.
int holder_of(const char* root, std::uint64_t inode, SocketOwner& owner) {
    // A new search for each call remembers nothing from earlier ones, so the answer comes from the
    // tree as it stands now. It must be closed before it is freed at the return.
    const auto search = std::make_unique<HolderSearch>();
    const int found = find_process_by_socket_inode(root, *search, inode, owner);
    close_holder_search(*search);
    return found;
}

// Besides the result 0, this requires that a failed search writes neither field of the owner.
void expect_not_found(const char* root, std::uint64_t inode) {
    SocketOwner owner = untouched_owner();
    EXPECT_EQ(holder_of(root, inode, owner), 0);
    EXPECT_EQ(owner.pid, -1);
    EXPECT_STREQ(owner.name.data(), "untouched");
}

TEST_F(ProcTreeTest, SkipsEntriesThatAreNotProcesses) {
    // Every entry links to the wanted socket, so accepting even one of these names would make the
    // search succeed.
    for (const char* name : {"self", "net", "0", "00", "-5", "12abc"}) {
        add_link(std::string(name) + "/fd/3", "socket:[500]");
    }
    expect_not_found(root(), 500);

    // A valid process with the same socket is now found among the same entries, so the miss above
    // was due to their names.
    add_holder(7, 500, "real\n");
    SocketOwner owner;
    EXPECT_EQ(holder_of(root(), 500, owner), 1);
    EXPECT_EQ(owner.pid, 7);
}

TEST_F(ProcTreeTest, SkipsDescriptorDirectoriesThatCannotBeOpened) {
    // Many broken processes; the one listed last becomes the holder, so all are passed first.
    for (long pid = 30; pid < 60; ++pid) {
        const std::string dir = std::to_string(pid);
        // The remainder picks the kind of failure: for 30 fd is a regular file, for 31 it is
        // absent, and for 32 it is a dangling link. Each kind occurs ten times.
        switch (pid % 3) {
            case 0:
                write_file(dir + "/fd", "not a directory");
                break;
            case 1:
                write_file(dir + "/comm", "no fd directory\n");
                break;
            default:
                add_link(dir + "/fd", "/nonexistent/fd");
                break;
        }
    }
    // Directory order need not be numeric, so the holder's number is taken from the listing
    // instead of being assumed to be 59.
    const std::vector<std::string> names = listing();
    const auto last = std::find_if(names.rbegin(), names.rend(),
                                   [](const std::string& n) { return n[0] != '.'; });
    ASSERT_NE(last, names.rend());
    const std::string& holder = *last;
    // The broken entry goes first, because its fd may be a file or a dangling link where a real
    // directory is needed.
    std::filesystem::remove_all(std::filesystem::path(root()) / holder);
    add_holder(std::stol(holder), 600, "late\n");

    SocketOwner owner;
    EXPECT_EQ(holder_of(root(), 600, owner), 1);
    EXPECT_EQ(owner.pid, std::stol(holder));
    EXPECT_STREQ(owner.name.data(), "late");
}

TEST_F(ProcTreeTest, MatchesOnlySocketLinksWithTheInode) {
    struct LinkCase {
        std::string target;
        bool matches;
    };
    // The prefix must match exactly from the first byte, while the number may have a sign, a space
    // or leading zeros and needs no closing bracket. In the long cases the prefix takes 8 bytes:
    // with 52 zeros and 800 that makes 63, so only the bracket is lost. With 53 zeros the last
    // digit is lost too, and the number reads as 80.
    const std::vector<LinkCase> cases = {
        {"socket:[800]", true},
        {"socket:[800] (deleted)", true},
        {"socket:[+800]", true},
        {"socket:[ 800", true},
        {"socket:[0800]", true},
        {"socket:[" + std::string(52, '0') + "800]", true},   // 64 bytes: the ] is cut
        {"socket:[" + std::string(53, '0') + "800]", false},  // cut inside the number
        {"pipe:[800]", false},
        {"anon_inode:[800]", false},
        {"/tmp/socket:[800]", false},
        {"Socket:[800]", false},
        {" socket:[800]", false},
        {"socket:[8000]", false},
        {"socket:[80]", false},
        {"socket:[]", false},
        {"socket:800", false},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.target);
        // Process 40 is rebuilt for each case, so the link under test is the only one that could
        // match.
        std::filesystem::remove_all(std::filesystem::path(root()) / "40");
        add_link("40/fd/3", c.target);
        SocketOwner owner = untouched_owner();
        EXPECT_EQ(holder_of(root(), 800, owner), c.matches ? 1 : 0);
        EXPECT_EQ(owner.pid, c.matches ? 40 : -1);
    }
}

TEST_F(ProcTreeTest, SkipsDotEntriesInDescriptorDirectories) {
    add_link("41/fd/.3", "socket:[810]");
    expect_not_found(root(), 810);
}

TEST_F(ProcTreeTest, OneOfSeveralHoldersIsNamed) {
    for (long pid = 50; pid < 60; ++pid) {
        add_holder(pid, 900, "holder" + std::to_string(pid) + "\n", static_cast<int>(pid));
    }
    SocketOwner owner;
    ASSERT_EQ(holder_of(root(), 900, owner), 1);
    // Which holder wins is left open; the test accepts any of the ten.
    EXPECT_GE(owner.pid, 50);
    EXPECT_LT(owner.pid, 60);
    // The name must belong to the pid returned: 53 has to come with holder53, not with another
    // holder's name.
    EXPECT_EQ(owner.name.data(), "holder" + std::to_string(owner.pid));
}

TEST_F(ProcTreeTest, UnreadableRootFindsNothing) {
    // A root that does not exist and one that is a regular file both count as not found, with the
    // owner unchanged.
    expect_not_found((std::string(root()) + "/missing").c_str(), 1);
    write_file("plain", "a file, not a directory");
    expect_not_found((std::string(root()) + "/plain").c_str(), 1);
}

}  // namespace
}  // namespace flowscribe::owner
