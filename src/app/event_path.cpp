// The steps of one event, taken by the app in order: report's direction, owner's attribution,
// report's suffix, time stamp, line and queue. Neither of the two calls the other.
#include "app/event_path.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <ctime>
#include <string_view>
#include <tuple>

#include "clock/monotonic_clock.hpp"
#include "report/app_suffix.hpp"
#include "report/batch_writer.hpp"
#include "report/direction.hpp"
#include "report/event_line.hpp"

namespace flowscribe::app {
namespace {

static_assert(std::tuple_size_v<decltype(owner::SocketOwner::name)> <= report::SHOWN_NAME_SIZE);

// How far behind its events the daemon is now, the gauge attribute_flow asks of the EventBatch
// `context`: since when no event of the batch has waited, and the bytes of events waiting, in
// the event socket's queue and taken but not yet reported, beside half the queue's size (both
// 0 when the queue cannot be read).
owner::Lateness lateness_now(const void* context) {
    const auto& batch = *static_cast<const EventBatch*>(context);
    owner::Lateness lateness{.behind_ns = clock::monotonic_ns() - batch.caught_up_at};
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t size = sizeof memory;
    if (batch.event_socket_fd >= 0 &&
        getsockopt(batch.event_socket_fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &size) == 0) {
        lateness.waiting_bytes = std::uint64_t{memory[SK_MEMINFO_RMEM_ALLOC]} + batch.taken_bytes;
        lateness.half_queue_bytes = memory[SK_MEMINFO_RCVBUF] / 2U;
    }
    return lateness;
}

}  // namespace

void report_event(const conntrack::FlowEvent& event, void* context) {
    auto& batch = *static_cast<EventBatch*>(context);
    const report::Classification classification =
        report::classify_direction(event, *batch.addresses);

    // Cleared for every event, so no suffix carries over from an earlier one.
    std::array<char, report::APP_SUFFIX_SIZE> suffix{};
    EventCounts unkept;
    EventCounts& counts = batch.counts != nullptr ? *batch.counts : unkept;
    ++counts.events;
    // With a shared record, only the events whose owner is looked for take it: the others of
    // the batch go on beside the other threads'.
    const bool shared = batch.owner_lock != nullptr;
    if (batch.owners != nullptr &&
        (!shared ||
         owner::owner_wanted(event, classification.src_is_local, classification.dst_is_local))) {
        if (shared && !batch.owners_held) {
            batch.owner_lock->lock();
            batch.owners_held = true;
            owner::start_owner_batch(*batch.owners, batch.flows_after);
        }
        owner::SocketOwner found;
        switch (owner::attribute_flow(*batch.owners, event, classification.src_is_local,
                                      classification.dst_is_local, lateness_now, &batch, found)) {
            case owner::Attribution::NAMED:
                report::format_app_suffix(found.name.data(), found.pid, suffix);
                ++counts.named;
                break;
            case owner::Attribution::UNNAMED:
                ++counts.unnamed;
                break;
            case owner::Attribution::UNNAMED_BEHIND:
                ++counts.unnamed_behind;
                break;
            case owner::Attribution::NOT_ASKED:
                break;
        }
    }

    // Taken only now: the stamp shows when the line was built, after a slow lookup too.
    const char* time_stamp = report::current_time_stamp(std::time(nullptr));
    std::array<char, report::EVENT_LINE_SIZE> line{};
    const std::size_t length =
        report::format_event_line(event, classification, time_stamp, suffix.data(), line);
    report::queue_event_line(std::string_view(line.data(), length));
}

void release_owners(EventBatch& batch) {
    if (batch.owners_held) {
        batch.owners_held = false;
        batch.owner_lock->unlock();
    }
}

}  // namespace flowscribe::app
