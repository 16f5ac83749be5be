// The batch's read of the UDP table: open addressing by local end over slots marked with the
// read that wrote them, so that a new read needs no clearing, and a table reader kept open
// between the batch's lookups.
#include "owner/table/table_snapshot.hpp"

#include <bit>
#include <cstdint>
#include <limits>

#include "netlink/wire.hpp"

namespace flowscribe::owner {
namespace {

static_assert((TABLE_SNAPSHOT_SLOTS & (TABLE_SNAPSHOT_SLOTS - 1)) == 0, "a power of two");

// The most ends a read enters, so that every probe stays short and ends at a free slot.
constexpr std::size_t SNAPSHOT_LIMIT = TABLE_SNAPSHOT_SLOTS / 4 * 3;
constexpr int SLOT_BITS = std::countr_zero(TABLE_SNAPSHOT_SLOTS);
constexpr std::uint32_t MOST_ROWS_COUNTED = 255;

std::size_t home_slot(std::uint32_t address, std::uint32_t port) {
    const std::uint64_t key = std::uint64_t{address} << 32U | port;
    // Fibonacci hashing: the top bits of the product spread neighbouring ports and addresses.
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> (64 - SLOT_BITS));
}

// The slot of `address`:`port` in the latest read, or the free slot where it would go.
SnapshotSlot& slot_for(TableSnapshot& snapshot, std::uint32_t address, std::uint32_t port) {
    std::size_t at = home_slot(address, port);
    for (;;) {
        SnapshotSlot& slot = snapshot.slots[at];
        if (slot.generation != snapshot.generation ||
            (slot.address == address && slot.port == port)) {
            return slot;
        }
        at = (at + 1) & (TABLE_SNAPSHOT_SLOTS - 1);
    }
}

bool holds(const TableSnapshot& snapshot, const SnapshotSlot& slot) {
    return slot.generation == snapshot.generation;
}

// Makes `snapshot` the empty read of the current batch, closing a read of an earlier one.
void start_read(TableSnapshot& snapshot) {
    close_socket_table(snapshot.reader);
    snapshot.dumping = false;
    snapshot.dump_broke = false;
    if (snapshot.generation == std::numeric_limits<std::uint32_t>::max()) {
        // Marks of reads long past would come round again: start from free slots.
        snapshot.slots = {};
        snapshot.generation = 0;
    }
    ++snapshot.generation;
    snapshot.batch = snapshot.current_batch;
    snapshot.ends = 0;
    snapshot.read_to_end = false;
    snapshot.ends_left_out = false;
}

// The read of the current batch, started if it has not been.
TableSnapshot& batch_read(TableSnapshot& snapshot) {
    if (snapshot.generation == 0 || snapshot.batch != snapshot.current_batch) {
        start_read(snapshot);
    }
    return snapshot;
}

// Enters `row` in the read: the first row of its end, or one more row of an end entered.
// Returns true when it is the first.
bool enter_row(TableSnapshot& snapshot, const RowEnd& row) {
    SnapshotSlot& slot = slot_for(snapshot, row.address, row.port);
    if (holds(snapshot, slot)) {
        slot.rows += slot.rows < MOST_ROWS_COUNTED ? 1 : 0;
        return false;
    }
    if (snapshot.ends < SNAPSHOT_LIMIT) {
        slot = SnapshotSlot{row.inode, row.address, row.port, snapshot.generation, 1};
        ++snapshot.ends;
    } else {
        snapshot.ends_left_out = true;
    }
    return true;
}

// Whether a read of the batch is under way, to be gone on with.
bool read_under_way(const TableSnapshot& snapshot) {
    return snapshot.reader.open || snapshot.dumping;
}

// The next row of the table file, opening it first; false at its end or where `until` cut the
// read (`cut` tells which).
bool next_file_row(const char* proc_root, TableSnapshot& snapshot, clock::Deadline until,
                   RowEnd& row, bool& cut) {
    TableReader& reader = snapshot.reader;
    if (!reader.open && !open_socket_table(proc_root, netlink::PROTO_UDP, until, reader)) {
        cut = false;  // no table, so no row
        return false;
    }
    reader.until = until;
    reader.cut = false;
    if (next_row_end(reader, row)) {
        return true;
    }
    cut = reader.cut;
    if (!cut) {
        close_socket_table(reader);
    }
    return false;
}

// The next row of the kernel's dump, asking for it first. Where the dump cannot be had, the
// batch reads the file instead, from the start: the rows entered so far are dropped.
bool next_dump_row(const char* proc_root, TableSnapshot& snapshot, clock::Deadline until,
                   RowEnd& row, bool& cut) {
    if (!snapshot.dumping) {
        snapshot.dumping = start_socket_dump(snapshot.dump, netlink::PROTO_UDP);
        if (!snapshot.dumping) {
            snapshot.dump_broke = true;
            return next_file_row(proc_root, snapshot, until, row, cut);
        }
    }
    DiagSocket socket;
    switch (next_dump_socket(snapshot.dump, until, socket)) {
        case DumpStep::SOCKET:
            row = RowEnd{.has_address = true,
                         .address = socket.ends.local_addr,
                         .port = socket.ends.local_port,
                         .inode = socket.inode};
            return true;
        case DumpStep::END:
            snapshot.dumping = false;
            cut = false;
            return false;
        case DumpStep::CUT:
            cut = true;
            return false;
        case DumpStep::FAILED:
            break;
    }
    start_read(snapshot);
    snapshot.dump_broke = true;
    return next_file_row(proc_root, snapshot, until, row, cut);
}

// Reads on, entering each end's first row and counting its rows, until `stop` says (it is told
// of each new end) or the table ends or, before a read from the table once `until` has come,
// where a later call reads on: with a deadline of 0 only the rows already read are taken.
// Returns true when `stop` stopped it.
template <typename Stop>
bool read_on(const char* proc_root, TableSnapshot& snapshot, clock::Deadline until, Stop stop) {
    RowEnd row;
    bool cut = false;
    while (snapshot.source == RowSource::KERNEL_DUMP && !snapshot.dump_broke
               ? next_dump_row(proc_root, snapshot, until, row, cut)
               : next_file_row(proc_root, snapshot, until, row, cut)) {
        if (row.has_address && enter_row(snapshot, row) && stop(row)) {
            return true;
        }
    }
    if (!cut) {
        snapshot.read_to_end = true;
    }
    return false;
}

// Where reading on may go: as far as `reach` allows, or with no costly step only through what
// is already in the buffer. False when it may not read on at all.
bool read_limit(const TableSnapshot& snapshot, Reach reach, clock::Deadline& until) {
    const bool costly = allows_costly_steps(reach);
    until = costly ? reach.costly_until : clock::Deadline{0, false};
    return !snapshot.read_to_end && (costly || read_under_way(snapshot));
}

}  // namespace

void start_table_batch(TableSnapshot& snapshot) {
    ++snapshot.current_batch;
}

bool find_table_inode(const char* proc_root, TableSnapshot& snapshot, std::uint32_t address,
                      std::uint16_t port, Reach reach, std::uint64_t& inode) {
    TableSnapshot& read = batch_read(snapshot);
    const SnapshotSlot& slot = slot_for(read, address, port);
    if (holds(read, slot)) {
        inode = slot.inode;
        return true;
    }
    clock::Deadline until{};
    if (read_limit(read, reach, until)) {
        std::uint64_t found = 0;
        const bool stopped = read_on(proc_root, read, until, [&](const RowEnd& row) {
            found = row.inode;
            return row.address == address && row.port == port;
        });
        if (stopped) {
            inode = found;
        }
        return stopped;
    }
    // Read to the end without it: no row, unless its row was among those left out.
    return read.read_to_end && read.ends_left_out && allows_costly_steps(reach) &&
           find_socket_inode(proc_root, netlink::PROTO_UDP, address, port, reach.costly_until,
                             inode);
}

bool count_table_rows(const char* proc_root, TableSnapshot& snapshot, std::uint32_t address,
                      std::uint16_t port, Reach reach, std::uint32_t& rows) {
    TableSnapshot& read = batch_read(snapshot);
    clock::Deadline until{};
    if (read_limit(read, reach, until)) {
        read_on(proc_root, read, until, [](const RowEnd& /*row*/) { return false; });
    }
    if (!read.read_to_end || read.ends_left_out) {
        return false;
    }
    const SnapshotSlot& own = slot_for(read, address, port);
    const SnapshotSlot& wildcard = slot_for(read, 0, port);
    rows = (holds(read, own) ? own.rows : 0) + (holds(read, wildcard) ? wildcard.rows : 0);
    return true;
}

bool table_read_whole(const TableSnapshot& snapshot) {
    return snapshot.batch == snapshot.current_batch && snapshot.read_to_end &&
           !snapshot.ends_left_out;
}

void close_table_snapshot(TableSnapshot& snapshot) {
    close_socket_table(snapshot.reader);
    close_socket_dump(snapshot.dump);
    snapshot.dumping = false;
}

}  // namespace flowscribe::owner
