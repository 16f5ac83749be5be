// Naming the local process behind a new TCP or UDP flow: the one face the app calls. How the
// owner is found (the kernel's records in kernel/, the socket diagnostics in diag/, the socket
// tables in table/, the processes in proc/) and how far the lookups go stays behind it.
#pragma once

#include <cstdint>
#include <span>

#include "conntrack/flow_event.hpp"
#include "owner/proc/socket_owner.hpp"

namespace flowscribe::owner {

// Everything the owner lookups keep from one event to the next; its fields are the owner
// subsystem's own.
struct OwnerState;

// How far behind its events the daemon is: how long no event of the batch has waited less than
// (monotonic nanoseconds), the bytes of events waiting behind the one being reported, and half
// of what the event queue holds; the last two 0 when the queue cannot be read.
struct Lateness {
    std::int64_t behind_ns{0};
    std::uint64_t waiting_bytes{0};
    std::uint64_t half_queue_bytes{0};
};

// Tells the lateness now, from `context`; asked only when a lookup after the fact is due, so a
// flow the kernel's records name costs no look at the queue.
using LatenessGauge = Lateness (*)(const void* context);

// What attribute_flow came to: no owner asked for (not a new local TCP or UDP flow), the
// owner named, none found, or none looked for far enough because the daemon was behind.
enum class Attribution : std::uint8_t { NOT_ASKED, NAMED, UNNAMED, UNNAMED_BEHIND };

// Opens the daemon's one record of owner state for the live system (/proc and the kernel's
// socket dump) and takes the kernel's records of who starts each flow from now on, keeping only
// those of flows from `host_addresses` (network byte order; they must stay valid while the
// record is used). Where the records cannot be had it says why, once, on standard error, and
// the lookups after the fact go on alone. Never fails.
OwnerState& open_owners(std::span<const std::uint32_t> host_addresses);

// Starts a new batch of events, every one of which came after `flows_after_ns` on the
// monotonic clock (when the event socket's queue was last seen empty before them): takes in the
// kernel's records of the flows started by now; the socket tables are read at most once a batch
// (their first row for each local end is the same answer for every flow of the batch, all of
// whose events arrived before the table was read), each only as far as the batch's flows need;
// the processes are searched once a batch.
void start_owner_batch(OwnerState& state, std::int64_t flows_after_ns);

// The owner of `event`'s flow, whose ends are local as `src_is_local` and `dst_is_local` say:
// for a new TCP or UDP flow with ports and a local end, the kernel's record of who started it;
// failing that, the lookups after the fact as far as the daemon's lateness (told by `gauge`
// from `context`) allows: every step while it keeps up, no search of the processes once it is
// well behind, none at all far behind or with its queue more than half full. For a new
// forwarded TCP or UDP flow (no local end), only the kernel's record taken in the namespace of
// this host that sent it, when that namespace alone owns its source: NAMED, else NOT_ASKED as
// before (and the namespaces owning its source are looked for, at most once a second, so that
// their next flows are recorded). NAMED with the
// pid and command name in `owner`; otherwise `owner` is left untouched. Prints nothing;
// allocates nothing.
[[nodiscard]] Attribution attribute_flow(OwnerState& state, const conntrack::FlowEvent& event,
                                         bool src_is_local, bool dst_is_local, LatenessGauge gauge,
                                         const void* context, SocketOwner& owner);

// Whether attribute_flow would look for the owner of `event`'s flow, whose ends are local as
// `src_is_local` and `dst_is_local` say (a new TCP or UDP flow with ports: with a local end, or
// forwarded, whose record another namespace may hold).
// Reads no state, so callers that share one record may ask it without holding that record.
[[nodiscard]] bool owner_wanted(const conntrack::FlowEvent& event, bool src_is_local,
                                bool dst_is_local);

// Closes what `state` keeps open (the kernel's records, the kernel lookup's socket, the recent
// owners' comm files, a socket table being read); the record can be opened again.
void close_owner_state(OwnerState& state);

}  // namespace flowscribe::owner
