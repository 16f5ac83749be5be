// One read of the UDP socket table shared by the flows of a batch: the table is read for the
// batch's first flow that needs it, only as far as that flow needs, and each later flow of the
// batch is answered from the rows read so far or reads on from where the read stopped. Every
// flow of a batch arrived before the read, so the first row of each local end is its answer
// for all of them, and the rows of a port tell whether sockets share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "owner/diag/socket_dump.hpp"
#include "owner/proc/reach.hpp"
#include "owner/table/table_read.hpp"

namespace flowscribe::owner {

// Room for 12288 local ends (three quarters of the slots), in 384 KiB, resident only where ends
// have been written. A table with more ends is answered in part.
inline constexpr std::size_t TABLE_SNAPSHOT_SLOTS = 16384;

// One local end: the inode of its first row and how many rows it has (at most 255 counted).
// Its fields belong to table_snapshot.cpp.
struct SnapshotSlot {
    std::uint64_t inode{0};
    std::uint32_t address{0};
    std::uint32_t port{0};
    std::uint32_t generation{0};  // the read that wrote it; slots of another read are free
    std::uint32_t rows{0};
};

// Where the rows come from: the table file under the proc root, or the kernel's socket dump
// (the same rows in the same order, without formatting each as text and finding the place to
// go on afresh for every read).
enum class RowSource : std::uint8_t { TABLE_FILE, KERNEL_DUMP };

// What the batch's read of the table has given so far, and the read itself while it is under
// way. All zero is nothing read. Its fields belong to table_snapshot.cpp.
struct TableSnapshot {
    std::array<SnapshotSlot, TABLE_SNAPSHOT_SLOTS> slots{};
    std::uint32_t generation{0};  // of the latest read; 0 before the first
    std::uint32_t batch{0};       // the batch of the latest read
    std::uint32_t current_batch{0};
    std::size_t ends{0};
    bool read_to_end{false};    // the whole table has been read (or could not be opened)
    bool ends_left_out{false};  // some ends did not fit: an end not in it may still have a row
    RowSource source{RowSource::TABLE_FILE};
    TableReader reader;  // open while a read of the file is under way
    SocketDump dump;     // the kernel's dump, while a read of it is under way
    bool dumping{false};
    bool dump_broke{false};  // the batch reads the file: the dump could not be had
};

// Starts a new batch: what the table was read as before is no longer an answer.
void start_table_batch(TableSnapshot& snapshot);

// The inode of the first row for the local end `address` (network byte order) : `port` (host
// byte order) in `proc_root`/net/udp, as find_socket_inode gives it, for a flow of the current
// batch. Rows the batch has read already answer at no cost, also a flow that may take no costly
// step; reading on is costly, and stops where `reach` says (a later flow of the batch may read
// on from there). Where the batch's read cannot tell (its ends did not all fit), the table is
// read for this end alone, as far as `reach` allows. True with the inode (which may be 0) in
// `inode`; false, leaving it as it is, when the table has no row for the end or none could be
// read in time.
[[nodiscard]] bool find_table_inode(const char* proc_root, TableSnapshot& snapshot,
                                    std::uint32_t address, std::uint16_t port, Reach reach,
                                    std::uint64_t& inode);

// How many sockets can be on the local end `address`:`port`: the rows of `proc_root`/net/udp
// for that end and for the wildcard address on that port, once the batch has read the whole
// table, reading on as `reach` allows. True with the count in `rows`; false when the read did
// not come to the end in time, or some ends did not fit.
[[nodiscard]] bool count_table_rows(const char* proc_root, TableSnapshot& snapshot,
                                    std::uint32_t address, std::uint16_t port, Reach reach,
                                    std::uint32_t& rows);

// Whether the batch has read the whole table and holds every end of it: where it has,
// find_table_inode's false means the end has no row.
[[nodiscard]] bool table_read_whole(const TableSnapshot& snapshot);

// Closes the read under way; the next lookup starts afresh.
void close_table_snapshot(TableSnapshot& snapshot);

}  // namespace flowscribe::owner
