// One event's way from the decoder to its queued line, in the order the steps are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "app/operator_notes.hpp"
#include "conntrack/flow_event.hpp"
#include "owner/owner.hpp"
#include "report/local_addresses.hpp"

namespace flowscribe::app {

// What reporting the events of one batch of datagrams needs: the host's addresses, the owner
// lookups' record (null: no event is attributed), the event socket whose queue tells how many
// events wait (-1: none are counted), when the daemon was last caught up (monotonic
// nanoseconds: no event of the batch waited longer than since then), the bytes of the
// batch's datagrams taken but not yet reported, and the counts to keep (null: none).
// When several threads share the owner record, `owner_lock` guards it (null: the caller has
// started the owner batch and is the record's only user): it is taken, and the owner batch
// started (after `flows_after`, monotonic nanoseconds), at the batch's first event whose owner
// is looked for, and held until release_owners; `owners_held` says whether it is.
struct EventBatch {
    const report::LocalAddressTable* addresses{nullptr};
    owner::OwnerState* owners{nullptr};
    int event_socket_fd{-1};
    std::int64_t caught_up_at{0};
    std::size_t taken_bytes{0};
    EventCounts* counts{nullptr};
    std::mutex* owner_lock{nullptr};
    std::int64_t flows_after{0};
    bool owners_held{false};
};

// Reports one event of the batch that `context` (an EventBatch) describes, a
// conntrack::EventHandler: its direction against the batch's addresses; for a new local TCP or
// UDP flow, its owner as far as the daemon's lateness allows (every lookup while it keeps up,
// fewer as it falls behind, none far behind or with its queue more than half full) and the
// suffix that names it; the time stamp, taken after the lookup; the line, queued to be written
// with the batch's others (report::flush_event_lines writes them).
void report_event(const conntrack::FlowEvent& event, void* context);

// Gives back the owner record that the events of `batch` took, if they took it.
void release_owners(EventBatch& batch);

}  // namespace flowscribe::app
