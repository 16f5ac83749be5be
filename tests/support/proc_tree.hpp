// A small proc tree in a temporary directory: net tables, process directories, comm files and
// descriptor links, for handing to the owner lookups as their root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "owner/state.hpp"
#include "support/ipv4_text.hpp"

namespace flowscribe::owner::test {

// Creates a fresh temporary directory for each test and removes it afterwards, and the owner
// lookups' record that serves it.
class ProcTreeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const char* root() const {
        return root_.c_str();
    }

    // Writes `content` to `relative` under the root, creating the directories on the way.
    void write_file(const std::string& relative, const std::string& content) const;

    // Makes `relative` a symbolic link to `target`, creating the directories on the way.
    void add_link(const std::string& relative, const std::string& target) const;

    // Makes process `pid` hold socket `inode` as descriptor `fd`, with `comm` as its comm file,
    // and a stat file that has it start at boot (START_AT_BOOT).
    void add_holder(long pid, std::uint64_t inode, const std::string& comm, int fd = 3) const;

    // Writes `pid`'s stat file, with its start time at `start_ticks` clock ticks after boot.
    void add_stat(long pid, std::uint64_t start_ticks) const;

    // The names in the root directory, in the order the directory delivers them.
    std::vector<std::string> listing() const;

    // The owner lookups' record for this tree, made on first use with a batch started (now),
    // closed when the test ends.
    OwnerState& state();

    // Starts a new batch of the record's lookups, of flows that started now.
    void start_batch();

private:
    std::string root_;
    std::unique_ptr<OwnerState> state_;
};

// A process's start time that is before any flow: a tick after boot.
inline constexpr std::uint64_t START_AT_BOOT = 1;

// The column header the kernel writes as the first line of its socket tables.
inline constexpr const char* TABLE_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// One row as the kernel writes it for a socket bound to `address`:`port` (address as hex
// text) with `inode`.
std::string table_row(int slot, const std::string& address, unsigned port, std::uint64_t inode);

using flowscribe::test::ipv4;

}  // namespace flowscribe::owner::test
