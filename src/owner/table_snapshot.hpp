// One read of a socket table shared by the flows of a batch: the table is read for the batch's
// first flow that needs it, only as far as that flow needs, and each later flow of the batch is
// answered from the rows read so far or reads on from where the read stopped. Every flow of a
// batch arrived before the read, so the first row of each local end is its answer for all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "owner/reach.hpp"
#include "owner/table_read.hpp"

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

// What the batch's read of one table has given so far, and the read itself while it is under
// way. Its fields belong to table_snapshot.cpp.
struct TableSnapshot {
    std::array<SnapshotSlot, TABLE_SNAPSHOT_SLOTS> slots{};
    std::uint32_t generation{0};  // of the latest read; 0 before the first
    std::uint32_t batch{0};       // the batch of the latest read
    std::size_t ends{0};
    bool read_to_end{false};    // the whole table has been read (or could not be opened)
    bool ends_left_out{false};  // some ends did not fit: an end not in it may still have a row
    TableReader reader;         // open while the read is under way
};

// The reads of both tables, and the batch that is being reported now.
struct TableSnapshots {
    TableSnapshot tcp;
    TableSnapshot udp;
    std::uint32_t batch{0};
};

// Starts a new batch: what the tables were read as before is no longer an answer.
void start_table_batch(TableSnapshots& snapshots);

// The inode of the first row for the local end `address` (network byte order) : `port` (host
// byte order) in the table for `protocol` under `proc_root`, as find_socket_inode gives it, for
// a flow of the current batch. Rows the batch has read already answer at no cost, also a flow
// that may take no costly step; reading on is costly, and stops where `reach` says (a later
// flow of the batch may read on from there). Where the batch's read cannot tell (its ends did
// not all fit), the table is read for this end alone, as far as `reach` allows. True with the
// inode (which may be 0) in `inode`; false, leaving it as it is, when the table has no row for
// the end or none could be read in time.
[[nodiscard]] bool find_table_inode(const char* proc_root, TableSnapshots& snapshots,
                                    std::uint8_t protocol, std::uint32_t address,
                                    std::uint16_t port, Reach reach, std::uint64_t& inode);

// Closes the reads under way; the next lookup starts afresh.
void close_table_snapshots(TableSnapshots& snapshots);

}  // namespace flowscribe::owner
