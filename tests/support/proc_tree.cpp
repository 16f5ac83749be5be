// Building and removing the temporary proc trees of the owner lookup tests.
#include "support/proc_tree.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clock/monotonic_clock.hpp"
#include "owner/attribution.hpp"
#include "owner/owner.hpp"

namespace flowscribe::owner::test {

void ProcTreeTest::SetUp() {
    // mkdtemp overwrites the six X's in place, so the string must be writable and holds the real
    // directory name afterwards. If it fails, the assertion leaves before root_ is set.
    std::string pattern = (std::filesystem::temp_directory_path() / "owner_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
}

void ProcTreeTest::TearDown() {
    // The record exists only if the test called state(). It is closed before the tree it was
    // opened on is removed.
    if (state_) {
        close_owner_state(*state_);
    }
    // With an error code remove_all does not throw, and a tree that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void ProcTreeTest::write_file(const std::string& relative, const std::string& content) const {
    // Keep `relative` free of a leading slash: joining an absolute path replaces root_ and would
    // write outside the temporary tree.
    const std::filesystem::path path = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    // An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

void ProcTreeTest::add_link(const std::string& relative, const std::string& target) const {
    const std::filesystem::path path = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(path.parent_path());
    // The target need not exist, which lets a link read "socket:[777]". An existing link is not
    // replaced: adding the same name twice fails the test.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void ProcTreeTest::add_holder(long pid, std::uint64_t inode, const std::string& comm,
                              int fd) const {
    const std::string dir = std::to_string(pid);
    // Pid 42 with inode 777 on descriptor 3 becomes 42/fd/3 -> socket:[777]. Calling again with
    // another fd gives the process a second descriptor and rewrites its comm and stat files.
    add_link(dir + "/fd/" + std::to_string(fd), "socket:[" + std::to_string(inode) + "]");
    write_file(dir + "/comm", comm);
    add_stat(pid, START_AT_BOOT);
}

// The name here spans three blank-separated words, so a plain split would find the start time as
// word 24; counting has to resume after the last closing parenthesis.
void ProcTreeTest::add_stat(long pid, std::uint64_t start_ticks) const {
    // Field 22 is the start time; the name in parentheses may hold blanks and parentheses.
    write_file(std::to_string(pid) + "/stat",
               std::to_string(pid) +
                   " (a (tricky) name) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 " + "1 0 " +
                   std::to_string(start_ticks) + " 1000 100\n");
}

// The entries "." and ".." are included. A directory that cannot be opened gives a test failure
// and an empty list.
std::vector<std::string> ProcTreeTest::listing() const {
    std::vector<std::string> names;
    DIR* dir = opendir(root_.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list " << root_;
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

OwnerState& ProcTreeTest::state() {
    if (!state_) {
        state_ = std::make_unique<OwnerState>();
        open_owner_state(*state_, root_.c_str(), RowSource::TABLE_FILE);
        start_owner_batch(*state_, clock::monotonic_ns());
    }
    return *state_;
}

// On first use state() already starts a batch, and this then starts another with a later time.
void ProcTreeTest::start_batch() {
    start_owner_batch(state(), clock::monotonic_ns());
}

// Slot 0, address "0100007F" and port 8080 begin the row with "   0: 0100007F:1F90". The address
// is copied as given, so the caller supplies the kernel's hex form; the inode is the tenth
// blank-separated field.
std::string table_row(int slot, const std::string& address, unsigned port, std::uint64_t inode) {
    std::array<char, 256> line{};
    std::snprintf(line.data(), line.size(),
                  "%4d: %s:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
                  "       0 %lu 1 0000000000000000 100 0 0 10 0\n",
                  slot, address.c_str(), port, static_cast<unsigned long>(inode));
    return line.data();
}

}  // namespace flowscribe::owner::test
