// The face: the daemon's one record, and each event's way through the kernel's record and the
// lookups after the fact as far as the daemon's lateness allows.
#include "owner/owner.hpp"

#include "clock/monotonic_clock.hpp"
#include "owner/attribution.hpp"
#include "owner/kernel/flow_start.hpp"
#include "owner/state.hpp"

namespace flowscribe::owner {
namespace {

// How far behind its events the daemon may be before it searches no process for a socket's
// holder, taking only the holders it remembers, and before it makes no lookup after the fact,
// taking only the kernel's records of who started each flow: a line late by a lookup is worth
// less than one on time without its owner. Before that, a lookup's costly steps (a search of
// the processes, reading the UDP table) take at most COSTLY_WHILE_WAITING_NS while other events
// wait behind it, and COSTLY_ALONE_NS for an event that nothing waits behind.
constexpr std::int64_t SEARCHES_UNTIL_BEHIND_NS = 30'000'000;
constexpr std::int64_t LOOKUPS_UNTIL_BEHIND_NS = 90'000'000;
constexpr std::int64_t COSTLY_WHILE_WAITING_NS = 1'000'000;
constexpr std::int64_t COSTLY_ALONE_NS = 5'000'000;

// What the owner lookups keep from one event to the next: a few MiB, so not on the stack.
OwnerState live_owners;

TrackedFlow tracked_flow(const conntrack::FlowEvent& event) {
    return {.is_new = event.kind == conntrack::EventKind::NEW,
            .src_addr = event.src_addr,
            .dst_addr = event.dst_addr,
            .protocol = event.protocol,
            .has_ports = event.has_ports,
            .src_port = event.src_port,
            .dst_port = event.dst_port,
            .zone = event.zone};
}

// How far the lookups after the fact may go at `lateness`, and whether that held them back:
// every step, the costly ones bounded, while the daemon keeps up; only the holders it remembers
// once it is SEARCHES_UNTIL_BEHIND_NS behind; none once it is LOOKUPS_UNTIL_BEHIND_NS behind or
// its queue is more than half full. Under a burst a line without its owner is worth far more
// than a line late or lost to an overflowing queue.
Reach reach_at(const Lateness& lateness, bool& behind_limits) {
    const bool queue_room = lateness.waiting_bytes <= lateness.half_queue_bytes;
    behind_limits = true;
    if (lateness.behind_ns < SEARCHES_UNTIL_BEHIND_NS && queue_room) {
        behind_limits = false;
        // While others wait, their lateness is what counts; alone, the event's lookup may take
        // the daemon's own CPU time, which another task holding the CPU does not use up.
        return lateness.waiting_bytes == 0
                   ? Reach{{clock::thread_cpu_ns() + COSTLY_ALONE_NS, true}}
                   : Reach{{clock::monotonic_ns() + COSTLY_WHILE_WAITING_NS, false}};
    }
    return lateness.behind_ns < LOOKUPS_UNTIL_BEHIND_NS && queue_room ? Reach::REMEMBERED
                                                                      : Reach::RECORDS;
}

}  // namespace

OwnerState& open_owners(std::span<const std::uint32_t> host_addresses) {
    open_owner_state(live_owners, PROC_ROOT, RowSource::KERNEL_DUMP);
    keep_records_from(live_owners.kernel, host_addresses);
    load_kernel_records(live_owners.kernel, live_owners.proc_root);
    return live_owners;
}

void start_owner_batch(OwnerState& state, std::int64_t flows_after_ns) {
    state.flow_after_boottime_ns = flows_after_ns + (clock::boottime_ns() - clock::monotonic_ns());
    drain_kernel_records(state.kernel, state.flow_after_boottime_ns);
    start_table_batch(state.tables);
    start_search_batch(state.search);
}

void close_owner_state(OwnerState& state) {
    close_kernel_records(state.kernel);
    close_lookup_socket(state.lookup);
    close_holder_search(state.search);
    close_table_snapshot(state.tables);
}

Attribution attribute_flow(OwnerState& state, const conntrack::FlowEvent& event, bool src_is_local,
                           bool dst_is_local, LatenessGauge gauge, const void* context,
                           SocketOwner& owner) {
    const TrackedFlow flow = tracked_flow(event);
    if (!wants_owner(flow, src_is_local, dst_is_local)) {
        return Attribution::NOT_ASKED;
    }
    // The kernel's record costs nothing to take: the lateness is asked only without one.
    if (recorded_owner(state, flow, src_is_local, owner) == 1) {
        return Attribution::NAMED;
    }
    bool behind_limits = false;
    const Reach reach = reach_at(gauge(context), behind_limits);
    if (looked_up_owner(state, flow, src_is_local, dst_is_local, reach, owner) == 1) {
        return Attribution::NAMED;
    }
    return behind_limits ? Attribution::UNNAMED_BEHIND : Attribution::UNNAMED;
}

}  // namespace flowscribe::owner
