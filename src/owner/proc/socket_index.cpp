// The socket index: open addressing with linear probing. A forgotten entry leaves a tombstone,
// which lookups pass over and puts take again; nothing moves once placed.
#include "owner/proc/socket_index.hpp"

namespace flowscribe::owner {
namespace {

// What a slot holds; zero is free, so zeroed storage is an empty index.
enum class SlotState : std::uint32_t { FREE = 0, ENTRY = 1, TOMBSTONE = 2 };

SlotState state_of(const IndexSlot& slot) {
    return static_cast<SlotState>(slot.state);
}

// Socket inodes come from a counter, so neighbours are common; the mixing step of a 64-bit
// finaliser spreads them over the whole table.
std::size_t home_slot(std::uint64_t inode, std::size_t slot_count) {
    std::uint64_t mixed = inode;
    mixed ^= mixed >> 33U;
    mixed *= 0xff51afd7ed558ccdULL;
    mixed ^= mixed >> 33U;
    mixed *= 0xc4ceb9fe1a85ec53ULL;
    mixed ^= mixed >> 33U;
    return static_cast<std::size_t>(mixed % slot_count);
}

// The most slots that entries and tombstones may take together.
std::size_t slot_limit(std::size_t slot_count) {
    return slot_count / 4 * 3 + slot_count % 4 * 3 / 4;
}

// The slot holding the entry for `inode`, or `slot_count` when there is none. A free slot ends
// the probe; so does a full turn, which a table kept below its limit never needs.
std::size_t entry_slot(std::span<const IndexSlot> slots, std::uint64_t inode) {
    const std::size_t count = slots.size();
    if (count == 0) {
        return 0;
    }
    std::size_t at = home_slot(inode, count);
    for (std::size_t step = 0; step < count; ++step) {
        const IndexSlot& slot = slots[at];
        if (state_of(slot) == SlotState::FREE) {
            break;
        }
        if (state_of(slot) == SlotState::ENTRY && slot.inode == inode) {
            return at;
        }
        at = at + 1 == count ? 0 : at + 1;
    }
    return count;
}

void fill_slot(IndexSlot& slot, std::uint64_t inode, const SocketHolder& holder) {
    slot.inode = inode;
    slot.pid = holder.pid;
    slot.fd = holder.fd;
    slot.identity = holder.identity;
    slot.state = static_cast<std::uint32_t>(SlotState::ENTRY);
}

}  // namespace

bool index_find(const SocketIndex& index, std::uint64_t inode, SocketHolder& holder) {
    const std::size_t at = entry_slot(index.slots, inode);
    if (at >= index.slots.size()) {
        return false;
    }
    const IndexSlot& slot = index.slots[at];
    holder = SocketHolder{slot.pid, slot.fd, slot.identity};
    return true;
}

bool index_put(SocketIndex& index, std::uint64_t inode, const SocketHolder& holder) {
    const std::size_t count = index.slots.size();
    if (count == 0) {
        return false;
    }
    // One probe finds the entry, the first tombstone and the free slot that ends the path.
    std::size_t tombstone = count;
    std::size_t free_slot = count;
    std::size_t at = home_slot(inode, count);
    for (std::size_t step = 0; step < count; ++step) {
        IndexSlot& slot = index.slots[at];
        const SlotState state = state_of(slot);
        if (state == SlotState::FREE) {
            free_slot = at;
            break;
        }
        if (state == SlotState::ENTRY && slot.inode == inode) {
            fill_slot(slot, inode, holder);
            return true;
        }
        if (state == SlotState::TOMBSTONE && tombstone == count) {
            tombstone = at;
        }
        at = at + 1 == count ? 0 : at + 1;
    }
    if (tombstone < count) {
        fill_slot(index.slots[tombstone], inode, holder);
        return true;
    }
    if (free_slot == count || index.used + 1 > slot_limit(count)) {
        return false;
    }
    fill_slot(index.slots[free_slot], inode, holder);
    ++index.used;
    return true;
}

void index_forget(SocketIndex& index, std::uint64_t inode) {
    const std::size_t at = entry_slot(index.slots, inode);
    if (at < index.slots.size()) {
        index.slots[at] = IndexSlot{};
        index.slots[at].state = static_cast<std::uint32_t>(SlotState::TOMBSTONE);
    }
}

void index_clear(SocketIndex& index) {
    // Only slots in use are written, so that pages never written stay out of memory; `used`
    // counts exactly those.
    for (std::size_t at = 0; index.used > 0 && at < index.slots.size(); ++at) {
        if (state_of(index.slots[at]) != SlotState::FREE) {
            index.slots[at] = IndexSlot{};
            --index.used;
        }
    }
    index.used = 0;
}

}  // namespace flowscribe::owner
