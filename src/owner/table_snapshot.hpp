// One read of a socket table shared by the flows of a batch: the first row of every local end,
// taken when the batch's first flow needs the table, answers the batch's other flows too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "owner/reach.hpp"

namespace flowscribe::owner {

// Room for 12288 local ends a table (three quarters of the slots), in 384 KiB, resident only
// where ends have been written. A table with more ends is answered in part.
inline constexpr std::size_t TABLE_SNAPSHOT_SLOTS = 16384;

// One local end and the inode of its first row. Its fields belong to table_snapshot.cpp.
struct SnapshotSlot {
    std::uint64_t inode{0};
    std::uint32_t address{0};
    std::uint32_t port{0};
    std::uint32_t generation{0};  // the read that wrote it; slots of another read are free
};

// What one read of one table gave.
struct TableSnapshot {
    std::array<SnapshotSlot, TABLE_SNAPSHOT_SLOTS> slots{};
    std::uint32_t generation{0};  // of the latest read; 0 before the first
    std::uint32_t batch{0};       // the batch of the latest read
    std::size_t ends{0};
    bool whole{false};  // every row of the table is in it: an end not in it has no row
};

// The reads of both tables, and the batch that is being reported now.
struct TableSnapshots {
    TableSnapshot tcp;
    TableSnapshot udp;
    std::uint32_t batch{1};
};

// Starts a new batch: what the tables were read as before is no longer an answer.
void start_table_batch(TableSnapshots& snapshots);

// The inode of the first row for the local end `address` (network byte order) : `port` (host
// byte order) in the table for `protocol` under `proc_root`, as find_socket_inode gives it, for
// a flow of the current batch. The table is read at most once a batch, for the first flow that
// needs it and while `reach` allows costly steps, and that read answers the batch's later flows
// at no cost, also when they may take no costly step. Where that read cannot tell (it was cut
// short by the deadline, or the table has more ends than fit), the table is read for this end
// alone, as far as `reach` allows. True with the inode (which may be 0) in `inode`; false,
// leaving it as it is, when the table has no row for the end or none could be read in time.
[[nodiscard]] bool find_table_inode(const char* proc_root, TableSnapshots& snapshots,
                                    std::uint8_t protocol, std::uint32_t address,
                                    std::uint16_t port, Reach reach, std::uint64_t& inode);

}  // namespace flowscribe::owner
