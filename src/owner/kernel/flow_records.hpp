// The kernel's records of flows' starts, as the daemon keeps them until each flow's NEW event
// is looked up: a fixed ring of records, the oldest overwritten, and an index by flow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "owner/kernel/flow_start.h"

namespace flowscribe::owner {

// Records kept: more than the event socket's queue holds events, so that a record outlives the
// wait of its event, however far behind the daemon is.
inline constexpr std::size_t FLOW_RECORD_SLOTS = 65536;

// Both sides read the record by this layout: no padding of the compiler's choosing.
static_assert(sizeof(FlowStart) == 56);

// A flow by its original tuple and its conntrack zone, as both the record and the NEW event give
// them: addresses in network byte order, ports in host order. The same tuple may be tracked in
// two zones at once, each a flow of its own.
struct FlowKey {
    std::uint32_t src_addr{0};
    std::uint32_t dst_addr{0};
    std::uint16_t src_port{0};
    std::uint16_t dst_port{0};
    std::uint8_t protocol{0};
    std::uint16_t zone{0};
};

// An entry of the index: the place of a record, and its key's hash, which finds the entry's
// home and tells most other keys apart without reading the record. All zero is free.
struct RecordEntry {
    std::uint32_t place_plus_one{0};
    std::uint32_t hash{0};
};

// The records and their index. All zero is empty. Its fields belong to flow_records.cpp.
struct FlowRecords {
    std::array<FlowStart, FLOW_RECORD_SLOTS> records{};  // protocol 0: no record there
    std::array<RecordEntry, 2 * FLOW_RECORD_SLOTS> index{};
    std::uint64_t written{0};
    std::uint64_t aged{0};  // the puts before this one have been aged out or overwritten
};

// The key of `record`.
FlowKey key_of(const FlowStart& record);

// Keeps `record` (its protocol never 0), in place of the oldest when all places are taken. A
// record of a flow already kept takes the older one's place.
void put_flow_record(FlowRecords& records, const FlowStart& record);

// Forgets every record whose packet was sent before `sent_before_ns` (boot-time clock), oldest
// first, as far as the first newer one: such a record is older than any event still to come
// could be, and a flow that made no event (its first packet dropped after it was recorded)
// leaves none behind for a later flow of the same tuple. A newer record put before an older one
// stays until a later call passes it; take_flow_record's caller checks the time too.
void forget_records_sent_before(FlowRecords& records, std::uint64_t sent_before_ns);

// The record of flow `key`, taken out: true with it in `record`; false, leaving `record` as it
// is, when there is none.
[[nodiscard]] bool take_flow_record(FlowRecords& records, const FlowKey& key, FlowStart& record);

}  // namespace flowscribe::owner
