// The face: the daemon's one record, and each event's way through the kernel's record and the
// lookups after the fact as far as the daemon's lateness allows.
#include "owner/owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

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

// The budgets above hold on a machine where CALIBRATION_ROUNDS reads of a process's stat file take
// about CALIBRATION_NS of CPU time. Where the same work takes several times that (an emulated
// guest, a small board), every lookup does too, so the budgets are stretched as many times, at
// most MAX_BUDGET_SCALE: the lookups then go as far in work as they go there.
constexpr int CALIBRATION_ROUNDS = 200;
constexpr std::int64_t CALIBRATION_NS = 2'000'000;
constexpr std::int64_t MAX_BUDGET_SCALE = 32;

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

// How many times the budgets are stretched on this machine (see CALIBRATION_NS): reads
// `proc_root`/self/stat CALIBRATION_ROUNDS times and compares the CPU time they took. 1 when the
// file cannot be read.
std::int64_t measure_budget_scale(const char* proc_root) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/self/stat", proc_root);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return 1;
    }
    std::array<char, 512> text{};
    const std::int64_t started = clock::thread_cpu_ns();
    for (int round = 0; round < CALIBRATION_ROUNDS; ++round) {
        const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return 1;
        }
        const ssize_t got = read(fd, text.data(), text.size());
        close(fd);
        if (got <= 0) {
            return 1;
        }
    }
    const std::int64_t spent = clock::thread_cpu_ns() - started;
    return std::clamp<std::int64_t>((spent + CALIBRATION_NS / 2) / CALIBRATION_NS, 1,
                                    MAX_BUDGET_SCALE);
}

// How far the lookups after the fact may go at `lateness`, and whether that held them back:
// every step, the costly ones bounded, while the daemon keeps up; only the holders it remembers
// once it is SEARCHES_UNTIL_BEHIND_NS behind; none once it is LOOKUPS_UNTIL_BEHIND_NS behind or
// its queue is more than half full. Under a burst a line without its owner is worth far more
// than a line late or lost to an overflowing queue.
// The budgets are stretched `scale` times (at least once).
Reach reach_at(const Lateness& lateness, std::int64_t scale, bool& behind_limits) {
    const std::int64_t times = std::max<std::int64_t>(scale, 1);
    const bool queue_room = lateness.waiting_bytes <= lateness.half_queue_bytes;
    behind_limits = true;
    if (lateness.behind_ns < SEARCHES_UNTIL_BEHIND_NS * times && queue_room) {
        behind_limits = false;
        // While others wait, their lateness is what counts; alone, the event's lookup may take
        // the daemon's own CPU time, which another task holding the CPU does not use up.
        return lateness.waiting_bytes == 0
                   ? Reach{{clock::thread_cpu_ns() + COSTLY_ALONE_NS * times, true}}
                   : Reach{{clock::monotonic_ns() + COSTLY_WHILE_WAITING_NS * times, false}};
    }
    return lateness.behind_ns < LOOKUPS_UNTIL_BEHIND_NS * times && queue_room ? Reach::REMEMBERED
                                                                              : Reach::RECORDS;
}

}  // namespace

OwnerState& open_owners(std::span<const std::uint32_t> host_addresses) {
    open_owner_state(live_owners, PROC_ROOT, RowSource::KERNEL_DUMP);
    keep_records_from(live_owners.kernel, host_addresses);
    load_kernel_records(live_owners.kernel, live_owners.proc_root);
    live_owners.budget_scale = measure_budget_scale(live_owners.proc_root);
    return live_owners;
}

void start_owner_batch(OwnerState& state, std::int64_t flows_after_ns) {
    state.flow_after_boottime_ns = flows_after_ns + (clock::boottime_ns() - clock::monotonic_ns());
    drain_kernel_records(state.kernel, state.flow_after_boottime_ns);
    start_table_batch(state.tables);
    start_search_batch(state.search);
    state.end_dumps = 0;
}

void close_owner_state(OwnerState& state) {
    close_kernel_records(state.kernel);
    close_lookup_socket(state.lookup);
    close_holder_search(state.search);
    close_table_snapshot(state.tables);
    close_socket_dump(state.end_dump);
}

bool owner_wanted(const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local) {
    const TrackedFlow flow = tracked_flow(event);
    return wants_owner(flow, src_is_local, dst_is_local) ||
           wants_forwarded_owner(flow, src_is_local, dst_is_local);
}

Attribution attribute_flow(OwnerState& state, const conntrack::FlowEvent& event, bool src_is_local,
                           bool dst_is_local, LatenessGauge gauge, const void* context,
                           SocketOwner& owner) {
    const TrackedFlow flow = tracked_flow(event);
    if (!wants_owner(flow, src_is_local, dst_is_local)) {
        // A forwarded flow is named only from another namespace's record; one that no process
        // of this host started stays as before, with no owner asked for.
        return wants_forwarded_owner(flow, src_is_local, dst_is_local) &&
                       forwarded_owner(state, flow, clock::monotonic_ns(), owner) == 1
                   ? Attribution::NAMED
                   : Attribution::NOT_ASKED;
    }
    // The kernel's record costs nothing to take: the lateness is asked only without one.
    if (recorded_owner(state, flow, src_is_local, owner) == 1) {
        return Attribution::NAMED;
    }
    bool behind_limits = false;
    const Reach reach = reach_at(gauge(context), state.budget_scale, behind_limits);
    if (looked_up_owner(state, flow, src_is_local, dst_is_local, reach, owner) == 1) {
        return Attribution::NAMED;
    }
    return behind_limits ? Attribution::UNNAMED_BEHIND : Attribution::UNNAMED;
}

}  // namespace flowscribe::owner
