// The flow records: a ring of places, written in turn, and open addressing with linear probing
// over an index twice its size, with backward-shift deletion so that no tombstone is left.
#include "owner/kernel/flow_records.hpp"

#include <algorithm>
#include <bit>

namespace flowscribe::owner {
namespace {

constexpr std::size_t INDEX_SLOTS = 2 * FLOW_RECORD_SLOTS;
static_assert((INDEX_SLOTS & (INDEX_SLOTS - 1)) == 0, "a power of two");
constexpr int INDEX_BITS = std::countr_zero(INDEX_SLOTS);
constexpr std::size_t INDEX_MASK = INDEX_SLOTS - 1;

std::uint16_t host_port(std::uint16_t network) {
    return static_cast<std::uint16_t>((network & 0xffU) << 8U | network >> 8U);
}

bool same_flow(const FlowKey& a, const FlowKey& b) {
    return a.src_addr == b.src_addr && a.dst_addr == b.dst_addr && a.src_port == b.src_port &&
           a.dst_port == b.dst_port && a.protocol == b.protocol && a.zone == b.zone;
}

std::uint32_t hash_of(const FlowKey& key) {
    std::uint64_t mixed = (std::uint64_t{key.src_addr} << 32U | key.dst_addr) ^
                          (std::uint64_t{key.src_port} << 40U | std::uint64_t{key.zone} << 24U |
                           std::uint64_t{key.dst_port} << 8U | key.protocol);
    mixed ^= mixed >> 33U;
    mixed *= 0xff51afd7ed558ccdULL;
    mixed ^= mixed >> 33U;
    return static_cast<std::uint32_t>(mixed >> 32U);
}

std::size_t home_of(std::uint32_t hash) {
    return static_cast<std::size_t>(hash >> (32 - INDEX_BITS));
}

// The index slot that holds `key` (hashed to `hash`), with its place in `place`, or the free
// slot where a search ends.
std::size_t slot_of(const FlowRecords& records, const FlowKey& key, std::uint32_t hash,
                    std::uint32_t& place) {
    std::size_t at = home_of(hash);
    for (; records.index[at].place_plus_one != 0; at = (at + 1) & INDEX_MASK) {
        const RecordEntry& entry = records.index[at];
        if (entry.hash == hash &&
            same_flow(key_of(records.records[entry.place_plus_one - 1]), key)) {
            place = entry.place_plus_one - 1;
            return at;
        }
    }
    return at;
}

// Empties index slot `at`, moving later entries of its run back so that every search still
// meets its entry before a free slot.
void remove_slot(FlowRecords& records, std::size_t at) {
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & INDEX_MASK; records.index[next].place_plus_one != 0;
         next = (next + 1) & INDEX_MASK) {
        const std::size_t home = home_of(records.index[next].hash);
        // The entry at `next` may fill the hole unless its home lies after the hole and up to
        // `next`, cyclically.
        const bool home_between =
            hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!home_between) {
            records.index[hole] = records.index[next];
            hole = next;
        }
    }
    records.index[hole] = RecordEntry{};
}

// Takes the record at `place` out of the index and empties its place.
void forget_place(FlowRecords& records, std::uint32_t place) {
    const FlowKey key = key_of(records.records[place]);
    std::uint32_t found = 0;
    const std::size_t at = slot_of(records, key, hash_of(key), found);
    if (records.index[at].place_plus_one != 0 && found == place) {
        remove_slot(records, at);
    }
    records.records[place] = FlowStart{};
}

}  // namespace

FlowKey key_of(const FlowStart& record) {
    return {.src_addr = record.src_addr,
            .dst_addr = record.dst_addr,
            .src_port = host_port(record.src_port),
            .dst_port = host_port(record.dst_port),
            .protocol = record.protocol,
            .zone = record.zone};
}

void put_flow_record(FlowRecords& records, const FlowStart& record) {
    const FlowKey key = key_of(record);
    const std::uint32_t hash = hash_of(key);
    std::uint32_t older = 0;
    if (records.index[slot_of(records, key, hash, older)].place_plus_one != 0) {
        forget_place(records, older);
    }
    const auto place = static_cast<std::uint32_t>(records.written % FLOW_RECORD_SLOTS);
    ++records.written;
    if (records.records[place].protocol != 0) {
        forget_place(records, place);
    }
    records.records[place] = record;
    std::uint32_t unused = 0;
    records.index[slot_of(records, key, hash, unused)] = {place + 1, hash};
}

void forget_records_sent_before(FlowRecords& records, std::uint64_t sent_before_ns) {
    if (records.written > FLOW_RECORD_SLOTS) {
        records.aged = std::max(records.aged, records.written - FLOW_RECORD_SLOTS);
    }
    for (; records.aged < records.written; ++records.aged) {
        const auto place = static_cast<std::uint32_t>(records.aged % FLOW_RECORD_SLOTS);
        if (records.records[place].protocol == 0) {
            continue;  // taken, or moved to a later place by a later record of its flow
        }
        if (records.records[place].sent_ns >= sent_before_ns) {
            return;
        }
        forget_place(records, place);
    }
}

bool take_flow_record(FlowRecords& records, const FlowKey& key, FlowStart& record) {
    std::uint32_t place = 0;
    const std::size_t at = slot_of(records, key, hash_of(key), place);
    if (records.index[at].place_plus_one == 0) {
        return false;
    }
    record = records.records[place];
    remove_slot(records, at);
    records.records[place] = FlowStart{};
    return true;
}

}  // namespace flowscribe::owner
