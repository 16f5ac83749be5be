// Start-up order, the receive loop and orderly shutdown.
#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "app/event_path.hpp"
#include "app/event_socket.hpp"
#include "app/standard_streams.hpp"
#include "clock/monotonic_clock.hpp"
#include "conntrack/decoder.hpp"
#include "owner/owner.hpp"
#include "report/event_log.hpp"
#include "report/local_addresses.hpp"

namespace flowscribe::app {

namespace {

constexpr char ROOT_WARNING[] =
    "Warning: not running as root - conntrack netlink events and /proc/[pid]/fd access likely "
    "require root.\n";

constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

// Datagrams taken with one receive call when several are already queued.
constexpr std::size_t RECEIVE_BATCH_SIZE = 32;

// The scheduler's account of the daemon's task: time on a CPU, time ready to run but waiting for
// one, in nanoseconds (the first two fields of /proc/self/schedstat).
constexpr const char* SCHEDSTAT_PATH = "/proc/self/schedstat";
constexpr std::size_t SCHEDSTAT_TEXT_SIZE = 96;

// Shared with the stop handler: written only there, read afresh at every loop test.
volatile std::sig_atomic_t run_flag = 1;

// Shared with the SIGHUP handler: set there, cleared by the loop once it has reopened the log.
volatile std::sig_atomic_t reopen_requested = 0;

// Shared with the SIGUSR1 handler: set there, cleared by the loop once it has told its counters.
volatile std::sig_atomic_t counters_requested = 0;

// What the event path has seen, and what the loop has said of events lost.
EventCounts event_counts;
LossReport losses;

// One buffer per datagram of a batch. Netlink headers are read in place, so each keeps their
// 4-byte alignment; page-aligned, so a buffer costs resident memory only for the pages that
// datagrams have filled.
using ReceiveBuffer = std::array<std::byte, RECEIVE_BUFFER_SIZE>;
alignas(4096) std::array<ReceiveBuffer, RECEIVE_BATCH_SIZE> receive_buffers;
std::array<iovec, RECEIVE_BATCH_SIZE> receive_vectors;
std::array<mmsghdr, RECEIVE_BATCH_SIZE> receive_headers;

// The proc tree whose settings the daemon checks at start.
constexpr const char* PROC_ROOT = "/proc";

// The owner lookups' record, opened once the events can be received.
owner::OwnerState* owners = nullptr;

// The event socket and what the loop knows of its queue. The kernel stamps no netlink event, so
// how late the daemon is comes from when the queue was empty, on the monotonic clock:
// `queue_empty_at` is the latest moment it was seen empty (a receive that waited, or took less
// than a full batch), and `caught_up_at` how old the current batch's events may be: no event of
// it waited longer than since then, judging a receive that waited woken at once by its first
// event. `flows_after` is when the queue was surely empty before them all: the flows of the
// batch started after it.
struct Receiver {
    int fd{-1};
    int schedstat_fd{-1};
    std::int64_t queue_empty_at{0};
    std::int64_t caught_up_at{0};
    std::int64_t flows_after{0};  // every event of the batch came after this: the queue was empty
};

void handle_stop_signal(int /*signal_number*/) {
    run_flag = 0;
}

void prepare_receive_batch() {
    for (std::size_t i = 0; i < RECEIVE_BATCH_SIZE; ++i) {
        receive_vectors[i].iov_base = receive_buffers[i].data();
        receive_vectors[i].iov_len = receive_buffers[i].size();
        receive_headers[i] = mmsghdr{};
        receive_headers[i].msg_hdr.msg_iov = &receive_vectors[i];
        receive_headers[i].msg_hdr.msg_iovlen = 1;
    }
}

// How long the daemon has run and waited to run, when that can be read.
struct SchedTimes {
    bool read{false};
    std::int64_t running{0};
    std::int64_t ready{0};
};

SchedTimes sched_times(int fd) {
    std::array<char, SCHEDSTAT_TEXT_SIZE> text{};
    if (fd < 0 || pread(fd, text.data(), text.size() - 1, 0) <= 0) {
        return {};
    }
    char* end = nullptr;
    const long long running = std::strtoll(text.data(), &end, 10);
    const long long ready = std::strtoll(end, nullptr, 10);
    return {true, running, ready};
}

// The signals the loop acts on between receives.
sigset_t loop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCONT, SIGUSR1}) {
        sigaddset(&signals, signal_number);
    }
    return signals;
}

// Waits until the event socket has something to take, unless a signal has asked the loop for
// something first: false then, or when the wait was cut short by one. The signals are let in
// only within the wait, so that one that comes just before it cuts it short rather than coming
// unseen while the daemon sleeps.
bool wait_for_events(int fd) {
    const sigset_t signals = loop_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    bool ready = false;
    if (run_flag != 0 && reopen_requested == 0 && counters_requested == 0) {
        pollfd event_socket{.fd = fd, .events = POLLIN, .revents = 0};
        ready = ppoll(&event_socket, 1, nullptr, &previous) > 0;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ready;
}

// Takes the datagrams queued, at most RECEIVE_BATCH_SIZE, waiting for the first when there are
// none, and notes what that tells of the queue. Returns how many were taken, or -1 with errno
// set (EINTR when a signal asked for something first).
int receive_batch(Receiver& receiver) {
    const std::int64_t called_at = clock::monotonic_ns();
    int taken = recvmmsg(receiver.fd, receive_headers.data(),
                         static_cast<unsigned>(receive_headers.size()), MSG_DONTWAIT, nullptr);
    const bool waited = taken < 0 && errno == EAGAIN;
    std::int64_t returned_at = 0;
    std::int64_t woken_at = 0;
    if (waited) {
        receiver.queue_empty_at = called_at;
        // The scheduler's account is read only around a wait: a receive that did not wait
        // learns nothing from it.
        const SchedTimes before = sched_times(receiver.schedstat_fd);
        const std::int64_t wait_from = clock::monotonic_ns();
        if (!wait_for_events(receiver.fd)) {
            errno = EINTR;
            return -1;
        }
        taken = recvmmsg(receiver.fd, receive_headers.data(),
                         static_cast<unsigned>(receive_headers.size()), MSG_DONTWAIT, nullptr);
        returned_at = clock::monotonic_ns();
        const SchedTimes after = sched_times(receiver.schedstat_fd);
        woken_at = returned_at;
        // The first datagram came no later than the return less the time the daemon then ran
        // or waited to run, which the scheduler's account tells.
        if (before.read && after.read) {
            const std::int64_t busy = after.running - before.running + after.ready - before.ready;
            woken_at = std::max(wait_from, returned_at - busy);
        }
    } else {
        returned_at = clock::monotonic_ns();
    }
    if (taken <= 0) {
        // Interrupted (by a stop, say), nothing after all, or failed: nothing learnt of the
        // queue.
        return taken < 0 && errno == EAGAIN ? 0 : taken;
    }
    // A receive that waited found the queue empty and was woken by the first datagram it took,
    // and the others came after it, however many it then took; one that did not wait took what
    // had queued since the queue was last seen empty.
    receiver.caught_up_at = waited ? woken_at : receiver.queue_empty_at;
    receiver.flows_after = waited ? woken_at : receiver.queue_empty_at;
    if (waited || static_cast<std::size_t>(taken) < RECEIVE_BATCH_SIZE) {
        receiver.queue_empty_at = returned_at;
    }
    return taken;
}

// Reports every event of the `count` datagrams just taken, in the order they arrived, and
// writes their lines out together.
void report_batch(const Receiver& receiver, const report::LocalAddressTable& addresses, int count) {
    owner::start_owner_batch(*owners, receiver.flows_after);
    EventBatch batch{&addresses, owners, receiver.fd, receiver.caught_up_at, 0, &event_counts};
    for (int i = 0; i < count; ++i) {
        batch.taken_bytes += receive_headers[static_cast<std::size_t>(i)].msg_len;
    }
    for (int i = 0; i < count; ++i) {
        const unsigned length = receive_headers[static_cast<std::size_t>(i)].msg_len;
        batch.taken_bytes -= length;
        if (length > 0) {
            conntrack::decode_datagram(receive_buffers[static_cast<std::size_t>(i)].data(),
                                       static_cast<std::int32_t>(length), report_event, &batch);
        }
    }
    // Looked at before the lines are written, so that after a rotation they go to the new log.
    report::follow_event_log(std::time(nullptr));
    report::flush_event_lines();
}

void handle_reopen_signal(int /*signal_number*/) {
    reopen_requested = 1;
}

// Nothing to do but interrupt a receive that was stopped: a stopped daemon was not woken by its
// first event, so the next receive must not be taken for one that waited for it.
void handle_continue_signal(int /*signal_number*/) {}

void handle_counters_signal(int /*signal_number*/) {
    counters_requested = 1;
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = handle_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked receive must return on a stop signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // SIGHUP asks for the log to be opened again, as after a rotation; it does not stop.
    action.sa_handler = handle_reopen_signal;
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = handle_continue_signal;
    sigaction(SIGCONT, &action, nullptr);
    // SIGUSR1 asks for the counters, on standard error.
    action.sa_handler = handle_counters_signal;
    sigaction(SIGUSR1, &action, nullptr);
}

// Receives and reports until the run flag is cleared or receiving fails for good. Returns the
// exit status of the run.
int receive_loop(Receiver& receiver, const report::LocalAddressTable& addresses) {
    prepare_receive_batch();
    while (run_flag != 0) {
        if (reopen_requested != 0) {
            reopen_requested = 0;
            report::reopen_event_log();
        }
        if (counters_requested != 0) {
            counters_requested = 0;
            report_counters(event_counts, receiver.fd);
        }
        const int n = receive_batch(receiver);
        if (n > 0) {
            // A stop signal meanwhile takes effect once every event already taken is reported.
            report_batch(receiver, addresses, n);
            report_losses_due(losses, receiver.fd, std::time(nullptr));
            continue;
        }
        if (n == 0 || errno == EINTR) {
            continue;
        }
        if (run_flag == 0) {
            break;
        }
        // The queue overflowed during a burst: those events are gone, the later ones are not.
        if (errno == ENOBUFS) {
            note_overflow(losses, receiver.fd, std::time(nullptr));
            continue;
        }
        std::perror("recv");
        return 1;
    }
    return 0;
}

}  // namespace

int run_daemon() {
    keep_standard_streams_open();
    if (geteuid() != 0) {
        std::fwrite(ROOT_WARNING, 1, sizeof ROOT_WARNING - 1, stderr);
    }
    install_signal_handlers();
    report::LocalAddressTable addresses;
    report::load_local_addresses(addresses);
    if (report::open_event_log() == report::LogOpening::TAKEN) {
        // Two daemons on one log would write every line twice.
        report::close_event_log();
        return 1;
    }
    Receiver receiver{.fd = open_event_socket()};
    if (receiver.fd < 0) {
        report::close_event_log();
        return 1;
    }
    // Told once the events can be received: a daemon that cannot run says nothing about them.
    check_event_setting(PROC_ROOT);
    owners = &owner::open_owners(std::span(addresses.addresses.data(),
                                           static_cast<std::size_t>(std::max(addresses.count, 0))));
    receiver.schedstat_fd = open(SCHEDSTAT_PATH, O_RDONLY | O_CLOEXEC);
    receiver.queue_empty_at = clock::monotonic_ns();
    receiver.caught_up_at = receiver.queue_empty_at;
    receiver.flows_after = receiver.queue_empty_at;
    std::puts("flowscribe: listening for conntrack NEW/DESTROY events (Ctrl+C to stop)");
    std::fflush(stdout);

    const int status = receive_loop(receiver, addresses);

    std::puts("flowscribe: shutting down");
    std::fflush(stdout);
    report::flush_event_lines();
    report_counters(event_counts, receiver.fd);
    close(receiver.fd);
    if (receiver.schedstat_fd >= 0) {
        close(receiver.schedstat_fd);
    }
    report::close_event_log();
    owner::close_owner_state(*owners);
    return status;
}

}  // namespace flowscribe::app
