// The batch's reads of the socket tables: open addressing by local end over slots marked with
// the read that wrote them, so that a new read needs no clearing.
#include "owner/table_snapshot.hpp"

#include <bit>
#include <cstdint>
#include <limits>

#include "netlink/wire.hpp"
#include "owner/table_read.hpp"

namespace flowscribe::owner {
namespace {

static_assert((TABLE_SNAPSHOT_SLOTS & (TABLE_SNAPSHOT_SLOTS - 1)) == 0, "a power of two");

// The most ends a read enters, so that every probe stays short and ends at a free slot.
constexpr std::size_t SNAPSHOT_LIMIT = TABLE_SNAPSHOT_SLOTS / 4 * 3;
constexpr int SLOT_BITS = std::countr_zero(TABLE_SNAPSHOT_SLOTS);

// How a lookup in a read ended.
enum class Answer : std::uint8_t { FOUND, NO_ROW, UNKNOWN };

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

// Reads the table into `snapshot` as the read of `batch`, up to `until_ns`.
void take_snapshot(const char* proc_root, TableSnapshot& snapshot, std::uint8_t protocol,
                   std::uint32_t batch, std::int64_t until_ns) {
    if (snapshot.generation == std::numeric_limits<std::uint32_t>::max()) {
        // Marks of reads long past would come round again: start from free slots.
        snapshot.slots = {};
        snapshot.generation = 0;
    }
    ++snapshot.generation;
    snapshot.batch = batch;
    snapshot.ends = 0;
    snapshot.whole = false;
    TableReader reader;
    if (!open_socket_table(proc_root, protocol, until_ns, reader)) {
        return;  // nothing read: every end stays unknown, and the next batch tries again
    }
    bool room = true;
    RowEnd row;
    while (next_row_end(reader, row)) {
        if (!row.has_address) {
            continue;
        }
        SnapshotSlot& slot = slot_for(snapshot, row.address, row.port);
        if (slot.generation == snapshot.generation) {
            continue;  // the end's first row came earlier
        }
        if (snapshot.ends >= SNAPSHOT_LIMIT) {
            room = false;
            continue;
        }
        slot = SnapshotSlot{row.inode, row.address, row.port, snapshot.generation};
        ++snapshot.ends;
    }
    snapshot.whole = room && !reader.cut && reader.at_end;
    close_socket_table(reader);
}

Answer answer_of(TableSnapshot& snapshot, std::uint32_t batch, std::uint32_t address,
                 std::uint16_t port, std::uint64_t& inode) {
    if (snapshot.generation == 0 || snapshot.batch != batch) {
        return Answer::UNKNOWN;
    }
    const SnapshotSlot& slot = slot_for(snapshot, address, port);
    if (slot.generation == snapshot.generation) {
        inode = slot.inode;
        return Answer::FOUND;
    }
    return snapshot.whole ? Answer::NO_ROW : Answer::UNKNOWN;
}

}  // namespace

void start_table_batch(TableSnapshots& snapshots) {
    ++snapshots.batch;
}

bool find_table_inode(const char* proc_root, TableSnapshots& snapshots, std::uint8_t protocol,
                      std::uint32_t address, std::uint16_t port, Reach reach,
                      std::uint64_t& inode) {
    TableSnapshot& snapshot = protocol == netlink::PROTO_TCP ? snapshots.tcp : snapshots.udp;
    Answer answer = answer_of(snapshot, snapshots.batch, address, port, inode);
    if (answer == Answer::UNKNOWN && snapshot.batch != snapshots.batch &&
        allows_costly_steps(reach)) {
        take_snapshot(proc_root, snapshot, protocol, snapshots.batch, reach.costly_until_ns);
        answer = answer_of(snapshot, snapshots.batch, address, port, inode);
    }
    if (answer == Answer::UNKNOWN && allows_costly_steps(reach)) {
        return find_socket_inode(proc_root, protocol, address, port, reach.costly_until_ns, inode);
    }
    return answer == Answer::FOUND;
}

}  // namespace flowscribe::owner
