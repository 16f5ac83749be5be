// The event socket's datagrams taken in batches, and how late their events may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::app {

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

// Datagrams taken with one receive call when several are already queued.
inline constexpr std::size_t RECEIVE_BATCH_SIZE = 32;

// The event socket and what is known of its queue. The kernel stamps no netlink event, so how
// late the daemon is comes from when the queue was empty, on the monotonic clock:
// `queue_empty_at` is the latest moment it was seen empty (a receive that waited, or took less
// than a full batch), and `caught_up_at` how old the current batch's events may be: no event of
// it waited longer than since then, judging a receive that waited woken at once by its first
// event. `flows_after` is when the queue was surely empty before them all: the flows of the
// batch started after it.
// The scheduler's account of the daemon's task as last read: whether a read worked, when it
// was taken (monotonic nanoseconds), and the task's time on a CPU and ready to run but waiting
// for one (nanoseconds).
struct SchedReading {
    bool read{false};
    std::int64_t at{0};
    std::int64_t running{0};
    std::int64_t ready{0};
};

struct Receiver {
    int fd{-1};
    std::size_t share{
        0};  // which of the event sockets, below MAX_EVENT_SHARES: its batch's buffers
    int schedstat_fd{-1};
    SchedReading sched{};  // the latest reading, kept to stand for one taken before a wait
    std::int64_t queue_empty_at{0};
    std::int64_t caught_up_at{0};
    std::int64_t flows_after{0};  // every event of the batch came after this: the queue was empty
};

// Whether a receive may now wait for its first datagram: false when the caller has something
// else to do first. The caller cuts a wait short by making the socket non-blocking or by a
// signal without SA_RESTART.
using MayWait = bool (*)();

// Makes `receiver` (its `fd` the bound event socket of its `share`) ready to take batches: the
// batch's buffers, the scheduler's account of the daemon's task, and the queue taken as empty from
// now.
void start_receiving(Receiver& receiver);

// Takes the datagrams queued, at most RECEIVE_BATCH_SIZE, waiting for the first when there are
// none and `may_wait` allows, and notes what that tells of the queue. Returns how many were
// taken, or -1 with errno set (EINTR when the wait was not allowed or was cut short).
int receive_batch(Receiver& receiver, MayWait may_wait);

// Datagram `index` (below the count receive_batch returned) of the batch `receiver` has just
// taken, valid until its next receive_batch; its first byte keeps the 4-byte alignment netlink
// headers need. Receivers of different shares may take and read their batches at once.
std::span<const std::byte> batch_datagram(const Receiver& receiver, std::size_t index);

// Closes the event socket and what start_receiving opened.
void stop_receiving(Receiver& receiver);

}  // namespace flowscribe::app
