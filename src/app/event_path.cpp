// The steps of one event, taken by the app in order: report's direction, owner's lookup,
// report's suffix, time stamp, line and queue. Neither of the two calls the other.
#include "app/event_path.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <ctime>
#include <string_view>

#include "clock/monotonic_clock.hpp"
#include "report/app_suffix.hpp"
#include "report/direction.hpp"
#include "report/event_line.hpp"
#include "report/event_log.hpp"

namespace flowscribe::app {
namespace {

static_assert(owner::COMMAND_NAME_SIZE <= report::SHOWN_NAME_SIZE);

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

// The bytes of events waiting, in the event socket's queue and taken but not yet reported, and
// half the queue's size; both 0 when the queue cannot be read.
struct QueueFill {
    std::uint64_t waiting{0};
    std::uint64_t half{0};
};

QueueFill queue_fill(const EventBatch& batch) {
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t size = sizeof memory;
    if (batch.event_socket_fd < 0 ||
        getsockopt(batch.event_socket_fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &size) != 0) {
        return {};
    }
    return {std::uint64_t{memory[SK_MEMINFO_RMEM_ALLOC]} + batch.taken_bytes,
            memory[SK_MEMINFO_RCVBUF] / 2U};
}

owner::TrackedFlow tracked_flow(const conntrack::FlowEvent& event) {
    return {.is_new = event.kind == conntrack::EventKind::NEW,
            .src_addr = event.src_addr,
            .dst_addr = event.dst_addr,
            .protocol = event.protocol,
            .has_ports = event.has_ports,
            .src_port = event.src_port,
            .dst_port = event.dst_port};
}

// The owner of a flow that wants one, as far as the daemon's lateness allows: the kernel's
// record always; the lookups after the fact with their costly steps bounded while it keeps up,
// only the holders it remembers once it is SEARCHES_UNTIL_BEHIND_NS behind, none once it is
// LOOKUPS_UNTIL_BEHIND_NS behind or its queue is more than half full. Under a burst a line
// without its owner is worth far more than a line late or lost to an overflowing queue.
// Returns 1 with the owner in `found`, else 0; `behind` tells whether lateness held the lookups
// back.
int attribute_within_lateness(const EventBatch& batch, const owner::TrackedFlow& flow,
                              const report::Classification& classification,
                              owner::SocketOwner& found, bool& behind_limits) {
    behind_limits = false;
    // The kernel's record costs nothing to take: the lateness is asked only without one.
    if (owner::recorded_owner(*batch.owners, flow, classification.src_is_local, found) == 1) {
        return 1;
    }
    const std::int64_t now = clock::monotonic_ns();
    const std::int64_t behind = now - batch.caught_up_at;
    const QueueFill fill = queue_fill(batch);
    owner::Reach reach = owner::Reach::RECORDS;
    behind_limits = true;
    if (behind < SEARCHES_UNTIL_BEHIND_NS && fill.waiting <= fill.half) {
        // While others wait, their lateness is what counts; alone, the event's lookup may take
        // the daemon's own CPU time, which another task holding the CPU does not use up.
        reach = fill.waiting == 0 ? owner::Reach{{clock::thread_cpu_ns() + COSTLY_ALONE_NS, true}}
                                  : owner::Reach{{now + COSTLY_WHILE_WAITING_NS, false}};
        behind_limits = false;
    } else if (behind < LOOKUPS_UNTIL_BEHIND_NS && fill.waiting <= fill.half) {
        reach = owner::Reach::REMEMBERED;
    }
    return owner::looked_up_owner(*batch.owners, flow, classification.src_is_local,
                                  classification.dst_is_local, reach, found);
}

}  // namespace

void report_event(const conntrack::FlowEvent& event, void* context) {
    const auto& batch = *static_cast<const EventBatch*>(context);
    const report::Classification classification =
        report::classify_direction(event, *batch.addresses);

    // Cleared for every event, so no suffix carries over from an earlier one.
    std::array<char, report::APP_SUFFIX_SIZE> suffix{};
    const owner::TrackedFlow flow = tracked_flow(event);
    owner::SocketOwner found;
    EventCounts unkept;
    EventCounts& counts = batch.counts != nullptr ? *batch.counts : unkept;
    ++counts.events;
    if (batch.owners != nullptr &&
        owner::wants_owner(flow, classification.src_is_local, classification.dst_is_local)) {
        bool behind = false;
        if (attribute_within_lateness(batch, flow, classification, found, behind) == 1) {
            report::format_app_suffix(found.name.data(), found.pid, suffix);
            ++counts.named;
        } else {
            ++(behind ? counts.unnamed_behind : counts.unnamed);
        }
    }

    // Taken only now: the stamp shows when the line was built, after a slow lookup too.
    const char* time_stamp = report::current_time_stamp(std::time(nullptr));
    std::array<char, report::EVENT_LINE_SIZE> line{};
    const std::size_t length =
        report::format_event_line(event, classification, time_stamp, suffix.data(), line);
    report::queue_event_line(std::string_view(line.data(), length));
}

}  // namespace flowscribe::app
