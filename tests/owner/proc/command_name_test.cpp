// The command name that names a holder: the first line of its comm file, as fgets with 64
// bytes takes it, over fixture proc trees.
#include "owner/proc/command_name.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "owner/proc/holder_search.hpp"
#include "support/proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using test::ProcTreeTest;

// Sentinel values show whether a lookup wrote to the owner. Since -1 is no process number and the
// name starts non-empty, a stored empty name differs from one never stored. The bytes after the
// listed letters are zero, so the name reads as a C string.
SocketOwner untouched_owner() {
    return SocketOwner{.pid = -1, .name = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}};
}

struct CommCase {
    const char* name;
    const char* comm;  // null: no comm file
    std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommCase& c, std::ostream* out) {
    *out << c.name;
}

// The last three cases sit around the 63 bytes that fgets can store beside its terminator. 62
// characters and their newline fit exactly, and the newline is then removed. With 63 characters
// the buffer is full before the newline is reached, so there is none to remove. A longer name
// keeps its first 63 characters.
std::vector<CommCase> comm_cases() {
    return {
        {"WithNewline", "cat\n", "cat"},
        {"WithoutNewline", "cat", "cat"},
        {"Missing", nullptr, ""},
        {"Empty", "", ""},
        {"OnlyNewline", "\n", ""},
        {"FirstLineOnly", "first\nsecond\n", "first"},
        {"OneNewlineRemoved", "name\n\n", "name"},
        {"CarriageReturnKept", "name\r\n", "name\r"},
        {"ControlBytesKeptRaw", "a\x1b[31mb\x7f\n", "a\x1b[31mb\x7f"},
        {"SixtyTwoCharacters", "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\n",
         std::string(62, 'c')},
        {"SixtyThreeCharacters",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", std::string(63, 'a')},
        {"LongerNameCut",
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n",
         std::string(63, 'b')},
    };
}

class CommandNameTest : public ProcTreeTest, public ::testing::WithParamInterface<CommCase> {};

TEST_P(CommandNameTest, StoresPidAndFirstLineOfComm) {
    const CommCase& c = GetParam();
    add_link("60/fd/3", "socket:[1100]");
    // With a null comm the process directory holds nothing but its descriptor.
    if (c.comm != nullptr) {
        write_file("60/comm", c.comm);
    }
    SocketOwner owner = untouched_owner();
    // The result is 1 in every case, even without a comm file: a missing name does not make the
    // holder unfound.
    EXPECT_EQ(find_process_by_socket_inode(root(), state().search, 1100, owner), 1);
    EXPECT_EQ(owner.pid, 60);
    // The std::string operand makes this compare text rather than pointers, up to the first zero
    // byte.
    EXPECT_EQ(owner.name.data(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(CommFiles, CommandNameTest, ::testing::ValuesIn(comm_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ProcTreeTest, CommThatCannotBeReadGivesEmptyName) {
    add_link("61/fd/3", "socket:[1200]");
    // On Linux a directory can be opened for reading, but reading it fails, so this takes a
    // different path from the missing file above.
    std::filesystem::create_directories(std::filesystem::path(root()) / "61/comm");
    SocketOwner owner = untouched_owner();
    EXPECT_EQ(find_process_by_socket_inode(root(), state().search, 1200, owner), 1);
    EXPECT_EQ(owner.pid, 61);
    EXPECT_STREQ(owner.name.data(), "");
}

// The name is read afresh for every line, through the descriptor kept for the holder.
TEST_F(ProcTreeTest, NameIsReadAfreshEveryTime) {
    add_holder(62, 1300, "before\n");
    SocketOwner owner;
    ASSERT_EQ(find_process_by_socket_inode(root(), state().search, 1300, owner), 1);
    EXPECT_STREQ(owner.name.data(), "before");
    write_file("62/comm", "after\n");
    ASSERT_EQ(find_process_by_socket_inode(root(), state().search, 1300, owner), 1);
    EXPECT_STREQ(owner.name.data(), "after");
}

}  // namespace
}  // namespace flowscribe::owner
