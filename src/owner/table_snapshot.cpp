// The batch's reads of the socket tables: open addressing by local end over slots marked with
// the read that wrote them, so that a new read needs no clearing, and a table reader kept open
// between the batch's lookups.
#include "owner/table_snapshot.hpp"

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

// Makes `snapshot` the empty read of `batch`, closing a read of an earlier one.
void start_read(TableSnapshot& snapshot, std::uint32_t batch) {
    close_socket_table(snapshot.reader);
    if (snapshot.generation == std::numeric_limits<std::uint32_t>::max()) {
        // Marks of reads long past would come round again: start from free slots.
        snapshot.slots = {};
        snapshot.generation = 0;
    }
    ++snapshot.generation;
    snapshot.batch = batch;
    snapshot.ends = 0;
    snapshot.read_to_end = false;
    snapshot.ends_left_out = false;
}

// Reads on until the first row of `address`:`port`, entering each end's first row on the way;
// true with its inode when it comes. Stops at the end of the table (which it then closes) or,
// before a read from the table once the clock has passed `until_ns`, where a later call reads
// on: with `until_ns` 0 it takes only the rows already read into the buffer.
bool read_on(const char* proc_root, TableSnapshot& snapshot, std::uint8_t protocol,
             std::uint32_t address, std::uint32_t port, std::int64_t until_ns,
             std::uint64_t& inode) {
    TableReader& reader = snapshot.reader;
    if (!reader.open) {
        if (!open_socket_table(proc_root, protocol, until_ns, reader)) {
            snapshot.read_to_end = true;  // no table, so no row
            return false;
        }
    }
    reader.until_ns = until_ns;
    reader.cut = false;
    RowEnd row;
    while (next_row_end(reader, row)) {
        if (!row.has_address) {
            continue;
        }
        SnapshotSlot& slot = slot_for(snapshot, row.address, row.port);
        if (slot.generation == snapshot.generation) {
            continue;  // the end's first row came earlier
        }
        const bool sought = row.address == address && row.port == port;
        if (snapshot.ends < SNAPSHOT_LIMIT) {
            slot = SnapshotSlot{row.inode, row.address, row.port, snapshot.generation};
            ++snapshot.ends;
        } else {
            snapshot.ends_left_out = true;
        }
        if (sought) {
            inode = row.inode;
            return true;
        }
    }
    if (!reader.cut) {
        snapshot.read_to_end = true;
        close_socket_table(reader);
    }
    return false;
}

}  // namespace

void start_table_batch(TableSnapshots& snapshots) {
    ++snapshots.batch;
}

bool find_table_inode(const char* proc_root, TableSnapshots& snapshots, std::uint8_t protocol,
                      std::uint32_t address, std::uint16_t port, Reach reach,
                      std::uint64_t& inode) {
    TableSnapshot& snapshot = protocol == netlink::PROTO_TCP ? snapshots.tcp : snapshots.udp;
    if (snapshot.generation == 0 || snapshot.batch != snapshots.batch) {
        start_read(snapshot, snapshots.batch);
    }
    const SnapshotSlot& slot = slot_for(snapshot, address, port);
    if (slot.generation == snapshot.generation) {
        inode = slot.inode;
        return true;
    }
    const bool costly = allows_costly_steps(reach);
    if (!snapshot.read_to_end && (costly || snapshot.reader.open)) {
        // Lines already in the reader's buffer cost no read: they are taken at any reach.
        return read_on(proc_root, snapshot, protocol, address, port,
                       costly ? reach.costly_until_ns : 0, inode);
    }
    if (!costly) {
        return false;
    }
    // Read to the end without it: no row, unless its row was among those left out.
    return snapshot.ends_left_out &&
           find_socket_inode(proc_root, protocol, address, port, reach.costly_until_ns, inode);
}

void close_table_snapshots(TableSnapshots& snapshots) {
    close_socket_table(snapshots.tcp.reader);
    close_socket_table(snapshots.udp.reader);
}

}  // namespace flowscribe::owner
