// Start-up order, the receive loop and orderly shutdown.
#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "app/batch_receive.hpp"
#include "app/command_line.hpp"
#include "app/event_path.hpp"
#include "app/event_shares.hpp"
#include "app/event_socket.hpp"
#include "app/operator_notes.hpp"
#include "app/service_notify.hpp"
#include "app/standard_streams.hpp"
#include "clock/monotonic_clock.hpp"
#include "conntrack/decoder.hpp"
#include "diagnostics/say.hpp"
#include "owner/owner.hpp"
#include "report/batch_writer.hpp"
#include "report/event_log.hpp"
#include "report/local_addresses.hpp"

namespace flowscribe::app {

namespace {

constexpr const char* ROOT_WARNING =
    "Warning: not running as root - conntrack netlink events and /proc/[pid]/fd access likely "
    "require root.";

constexpr const char* LISTENING = "listening for conntrack NEW/DESTROY events";

// Shared with the stop handler and the shares' threads: cleared only by the handler and by the
// end of the loop, read afresh at every loop test. Lock-free, so the handler may write it.
std::atomic<int> run_flag{1};
static_assert(std::atomic<int>::is_always_lock_free);

// Shared with the SIGHUP handler: set there, cleared by the loop once it has reopened the log.
volatile std::sig_atomic_t reopen_requested = 0;

// Shared with the SIGUSR1 handler: set there, cleared by the loop once it has told its counters.
volatile std::sig_atomic_t counters_requested = 0;

// Shared with the SIGALRM handler: set there once the tracker has had time to follow a flow,
// cleared by the loop once it has looked.
volatile std::sig_atomic_t tracking_check_due = 0;

// The service manager that started the daemon, told when it is ready and how it is doing.
ServiceNotifier service_manager;

// What the event path has seen; each batch adds its counts under the lock.
EventCounts event_counts;
std::mutex counts_lock;

// One event socket, the events of its share of the flows, received by its own thread (share 0
// by the main thread, which also answers the signals), and what has been said of its losses.
struct Share {
    Receiver receiver{};
    LossReport losses{};
    std::thread thread{};
};

std::array<Share, MAX_EVENT_SHARES> shares;
std::size_t share_count = 1;
std::array<int, MAX_EVENT_SHARES> share_fds{};

// The owner record, which the threads of several shares take in turn.
std::mutex owners_lock;

// Set by a share's thread whose receive failed for good, which then stops the daemon.
std::atomic<bool> share_failed{false};

// The signals whose handlers ask the main thread for something; the shares' other threads
// block them, so that they come to the main thread, which does it.
constexpr std::array HANDLED_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM};

// The proc tree whose settings the daemon checks at start.
constexpr const char* PROC_ROOT = "/proc";

// The owner lookups' record, opened once the events can be received.
owner::OwnerState* owners = nullptr;

// Shared with the handlers of the signals that ask the loop for something: the event socket,
// which each makes non-blocking, so that a receive about to wait when the signal comes returns
// at once rather than sleeping until the next event (one already waiting is cut short by the
// signal itself); `wait_cut` says so, and the loop makes the socket blocking again, to its
// `blocking_flags`, before it looks at what was asked. Cheaper than letting the signals in only
// within a wait, which costs a mask change on each side of it.
volatile std::sig_atomic_t event_socket_fd = -1;
volatile std::sig_atomic_t blocking_flags = 0;
volatile std::sig_atomic_t wait_cut = 0;

// Cuts short the receive's wait; keeps errno for the code the signal interrupted.
void cut_wait() {
    const int saved = errno;
    wait_cut = 1;
    fcntl(event_socket_fd, F_SETFL, blocking_flags | O_NONBLOCK);
    errno = saved;
}

void handle_stop_signal(int /*signal_number*/) {
    run_flag = 0;
    cut_wait();
}

// Whether the receive may wait for the next event: not when a signal has asked the loop for
// something first.
bool may_wait() {
    return run_flag != 0 && reopen_requested == 0 && counters_requested == 0 &&
           tracking_check_due == 0 && wait_cut == 0;
}

// What the event path has seen so far, read under the lock the batches add under.
EventCounts counts_now() {
    const std::scoped_lock reading(counts_lock);
    return event_counts;
}

// Reports every event of the `count` datagrams just taken, in the order they arrived, and
// writes their lines out together. With several shares the owner record is taken only by the
// batches that look an owner up, and the lines of a batch are written whole beside the others'.
void report_batch(const Receiver& receiver, const report::LocalAddressTable& addresses, int count) {
    const bool shared = share_count > 1;
    if (!shared) {
        owner::start_owner_batch(*owners, receiver.flows_after);
    }
    EventCounts counts;
    EventBatch batch{&addresses,
                     owners,
                     receiver.fd,
                     receiver.caught_up_at,
                     0,
                     &counts,
                     shared ? &owners_lock : nullptr,
                     receiver.flows_after};
    const auto taken = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < taken; ++i) {
        batch.taken_bytes += batch_datagram(receiver, i).size();
    }
    for (std::size_t i = 0; i < taken; ++i) {
        const std::span<const std::byte> datagram = batch_datagram(receiver, i);
        batch.taken_bytes -= datagram.size();
        if (!datagram.empty()) {
            conntrack::decode_datagram(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                                       report_event, &batch);
        }
    }
    release_owners(batch);
    {
        const std::scoped_lock adding(counts_lock);
        event_counts.events += counts.events;
        event_counts.named += counts.named;
        event_counts.unnamed += counts.unnamed;
        event_counts.unnamed_behind += counts.unnamed_behind;
    }
    // Looked at before the lines are written, so that after a rotation they go to the new log.
    report::follow_event_log(std::time(nullptr));
    report::flush_event_lines();
}

void handle_reopen_signal(int /*signal_number*/) {
    reopen_requested = 1;
    cut_wait();
}

// Nothing to do but interrupt a receive that was stopped: a stopped daemon was not woken by its
// first event, so the next receive must not be taken for one that waited for it.
void handle_continue_signal(int /*signal_number*/) {}

void handle_counters_signal(int /*signal_number*/) {
    counters_requested = 1;
    cut_wait();
}

void handle_alarm_signal(int /*signal_number*/) {
    tracking_check_due = 1;
    cut_wait();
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
    // SIGUSR1 asks for the counters, on standard error and to the service manager.
    action.sa_handler = handle_counters_signal;
    sigaction(SIGUSR1, &action, nullptr);
    // SIGALRM, from the daemon's own alarm, asks whether the tracker follows any flow.
    action.sa_handler = handle_alarm_signal;
    sigaction(SIGALRM, &action, nullptr);
}

// Says the counters on standard error and gives them to the service manager as its status.
void tell_counters() {
    const EventCounts counts = counts_now();
    const std::span<const int> fds(share_fds.data(), share_count);
    report_counters(counts, fds);
    constexpr std::string_view STATUS = "STATUS=";
    std::array<char, STATUS.size() + COUNTERS_TEXT_SIZE> state{};
    std::memcpy(state.data(), STATUS.data(), STATUS.size());
    format_counters(std::span(state).subspan(STATUS.size()), counts, fds);
    notify_service(service_manager, state.data());
}

// Tells the service manager that `notify_socket` names, if any, that the daemon listens. A
// manager that does not hear it counts the start as failed, so a refusal is said.
void tell_ready(const char* notify_socket) {
    service_manager = open_service_notifier(notify_socket);
    std::array<char, diagnostics::MESSAGE_SIZE> state{};
    std::snprintf(state.data(), state.size(), "READY=1\nSTATUS=%s", LISTENING);
    if (!notify_service(service_manager, state.data())) {
        diagnostics::say_failure(diagnostics::Priority::WARNING, "sendto(NOTIFY_SOCKET)", errno);
    }
}

// Receives and reports share 0, and answers what the signals ask, until the run flag is cleared
// or receiving fails for good. Returns the exit status of the run.
int receive_loop(Share& share, const report::LocalAddressTable& addresses) {
    Receiver& receiver = share.receiver;
    while (run_flag != 0) {
        if (wait_cut != 0) {
            wait_cut = 0;
            fcntl(receiver.fd, F_SETFL, blocking_flags);
        }
        if (reopen_requested != 0) {
            reopen_requested = 0;
            report::reopen_event_log();
        }
        if (counters_requested != 0) {
            counters_requested = 0;
            tell_counters();
        }
        if (tracking_check_due != 0) {
            tracking_check_due = 0;
            check_tracking(PROC_ROOT, counts_now().events);
        }
        const int n = receive_batch(receiver, may_wait);
        if (n > 0) {
            // A stop signal meanwhile takes effect once every event already taken is reported.
            report_batch(receiver, addresses, n);
            report_losses_due(share.losses, receiver.fd, clock::monotonic_ns());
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
            note_overflow(share.losses, receiver.fd, clock::monotonic_ns());
            continue;
        }
        diagnostics::say_failure(diagnostics::Priority::ERROR, "recv", errno);
        return 1;
    }
    return 0;
}

// Whether a share's thread may wait for its next event: until the daemon stops.
bool share_may_wait() {
    return run_flag != 0;
}

// The loop of the thread of a share other than 0: receives and reports until the run flag is
// cleared (stop_shares then cuts its wait short) or receiving fails for good, which stops the
// daemon as a stop signal does, with exit status 1.
void receive_share(Share& share, const report::LocalAddressTable& addresses) {
    Receiver& receiver = share.receiver;
    while (run_flag != 0) {
        const int n = receive_batch(receiver, share_may_wait);
        if (n > 0) {
            report_batch(receiver, addresses, n);
            report_losses_due(share.losses, receiver.fd, clock::monotonic_ns());
            continue;
        }
        if (n == 0 || errno == EINTR || run_flag == 0) {
            continue;
        }
        if (errno == ENOBUFS) {
            note_overflow(share.losses, receiver.fd, clock::monotonic_ns());
            continue;
        }
        diagnostics::say_failure(diagnostics::Priority::ERROR, "recv", errno);
        share_failed = true;
        kill(getpid(), SIGTERM);  // to the main thread, the one that does not block it
        return;
    }
}

// Opens the event socket of each of the `receivers` shares. Returns false, with those opened closed
// again, when one cannot be opened (reported).
bool open_shares(std::size_t receivers) {
    share_count = std::clamp<std::size_t>(receivers, 1, MAX_EVENT_SHARES);
    for (std::size_t i = 0; i < share_count; ++i) {
        shares[i].receiver = Receiver{.fd = open_event_socket(i, share_count), .share = i};
        share_fds[i] = shares[i].receiver.fd;
        if (share_fds[i] < 0) {
            for (std::size_t j = 0; j < i; ++j) {
                close(share_fds[j]);
            }
            return false;
        }
    }
    return true;
}

// Starts the thread of every share but 0, with the handled signals blocked in it.
void start_shares(const report::LocalAddressTable& addresses) {
    for (std::size_t i = 0; i < share_count; ++i) {
        start_receiving(shares[i].receiver);
    }
    sigset_t handled;
    sigset_t before;
    sigemptyset(&handled);
    for (const int signal_number : HANDLED_SIGNALS) {
        sigaddset(&handled, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &handled, &before);
    for (std::size_t i = 1; i < share_count; ++i) {
        shares[i].thread = std::thread(receive_share, std::ref(shares[i]), std::cref(addresses));
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Stops the threads of the shares but 0 once the run flag is cleared: a receive about to wait
// finds its socket non-blocking, one already waiting is cut short by SIGCONT (whose handler does
// nothing), and each thread reports what it has taken before it ends.
void stop_shares() {
    run_flag = 0;
    for (std::size_t i = 1; i < share_count; ++i) {
        fcntl(share_fds[i], F_SETFL, fcntl(share_fds[i], F_GETFL) | O_NONBLOCK);
        pthread_kill(shares[i].thread.native_handle(), SIGCONT);
        shares[i].thread.join();
    }
}

}  // namespace

int run_daemon(const char* notify_socket, std::size_t receivers) {
    keep_standard_streams_open();
    if (geteuid() != 0) {
        diagnostics::say(diagnostics::Priority::WARNING, "%s", ROOT_WARNING);
    }
    install_signal_handlers();
    report::LocalAddressTable addresses;
    report::load_local_addresses(addresses);
    if (report::open_event_log(PROC_ROOT) == report::LogOpening::TAKEN) {
        // Two daemons on one log would write every line twice.
        report::close_event_log();
        return 1;
    }
    if (!open_shares(receivers)) {
        report::close_event_log();
        return 1;
    }
    Receiver& receiver = shares[0].receiver;
    // Told once the events can be received: a daemon that cannot run says nothing about them.
    check_event_setting(PROC_ROOT);
    owners = &owner::open_owners(std::span(addresses.addresses.data(),
                                           static_cast<std::size_t>(std::max(addresses.count, 0))));
    start_shares(addresses);
    alarm(TRACKING_CHECK_SECONDS);
    std::printf("flowscribe: %s (Ctrl+C to stop)\n", LISTENING);
    std::fflush(stdout);
    // The journal does not see standard output under the unit: the start is said there too,
    // with the version.
    if (diagnostics::stderr_is_journal()) {
        diagnostics::say(diagnostics::Priority::INFO, "flowscribe %s: %s", program_version(),
                         LISTENING);
    }
    tell_ready(notify_socket);

    blocking_flags = fcntl(receiver.fd, F_GETFL) & ~O_NONBLOCK;
    event_socket_fd = receiver.fd;
    const int loop_status = receive_loop(shares[0], addresses);
    stop_shares();
    const int status = share_failed ? 1 : loop_status;
    event_socket_fd = -1;  // before the close: a late signal must not touch a reused number

    std::puts("flowscribe: shutting down");
    std::fflush(stdout);
    notify_service(service_manager, "STOPPING=1");
    close_service_notifier(service_manager);
    report::flush_event_lines();
    report_counters(event_counts, std::span<const int>(share_fds.data(), share_count));
    for (std::size_t i = 0; i < share_count; ++i) {
        stop_receiving(shares[i].receiver);
    }
    report::close_event_log();
    owner::close_owner_state(*owners);
    return status;
}

}  // namespace flowscribe::app
