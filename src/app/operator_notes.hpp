// What the daemon tells its operator on standard error besides its failures: events the kernel
// could not queue for it, its counters, and settings or rulesets that keep every event away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::app {

// What the event path has seen since start-up; plain counts, kept by report_event.
struct EventCounts {
    std::uint64_t events{0};          // events received and reported, one line each
    std::uint64_t named{0};           // new local flows whose line names their owner
    std::uint64_t unnamed{0};         // new local flows whose owner was not found
    std::uint64_t unnamed_behind{0};  // ... left unnamed while the daemon was behind
};

// Events the kernel dropped for the event socket, as its counter tells, and what has been said
// of them.
struct LossReport {
    std::uint64_t reported{0};    // dropped events already told of
    bool told{false};             // whether any were told of yet
    std::int64_t last_report{0};  // when they last were, monotonic nanoseconds
    bool pending{false};          // an overflow not told of yet
};

// How long, at least, between two reports of lost events: a second of elapsed time.
inline constexpr std::int64_t LOSS_REPORT_NS = 1'000'000'000;

// How long after start-up a host whose tracker follows no flow is named.
inline constexpr unsigned TRACKING_CHECK_SECONDS = 60;

// Room for the counters' text.
inline constexpr std::size_t COUNTERS_TEXT_SIZE = 320;

// The events the kernel has dropped for `event_fd` since it was opened (SO_MEMINFO's drop
// counter); 0 when it cannot be read.
std::uint64_t dropped_events(int event_fd);

// The same, summed over the event sockets `event_fds`.
std::uint64_t dropped_events(std::span<const int> event_fds);

// Notes an overflow of the event socket's queue (a receive gave ENOBUFS) and tells of it now
// or, when it told of one less than LOSS_REPORT_NS before `now` (monotonic nanoseconds), at a
// later report_losses_due: "recv: No buffer space available (N events lost)" on standard
// error, a warning, N the events dropped since the last report.
void note_overflow(LossReport& losses, int event_fd, std::int64_t now);

// Tells of an overflow noted and not told of yet, once LOSS_REPORT_NS have passed.
void report_losses_due(LossReport& losses, int event_fd, std::int64_t now);

// Writes the counters' text into `out`: "N events received, N lines written, N events lost, N
// lines not written to the log, N new local flows named, N unnamed, N left unnamed while
// behind". It is cut to fit.
void format_counters(std::span<char> out, const EventCounts& counts, int event_fd);

// The same, the events lost summed over the event sockets `event_fds`.
void format_counters(std::span<char> out, const EventCounts& counts,
                     std::span<const int> event_fds);

// Says the counters in one line on standard error, as info: "flowscribe: " and their text.
void report_counters(const EventCounts& counts, int event_fd);

// The same, the events lost summed over the event sockets `event_fds`.
void report_counters(const EventCounts& counts, std::span<const int> event_fds);

// Says on standard error, in one line, when `proc_root`/sys/net/netfilter/nf_conntrack_events
// is 0: the kernel then sends no conntrack events at all. Says nothing when it cannot be read.
void check_event_setting(const char* proc_root);

// Says on standard error, in one line with the nft commands that make the tracker follow flows,
// when no event has been received (`events` is 0) and
// `proc_root`/sys/net/netfilter/nf_conntrack_count is 0: the tracker of the daemon's network
// namespace then holds no flow at all, which after TRACKING_CHECK_SECONDS means that no ruleset
// there has it follow flows. Says nothing when the count cannot be read.
void check_tracking(const char* proc_root, std::uint64_t events);

}  // namespace flowscribe::app
