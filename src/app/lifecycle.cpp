// Start-up order, the receive loop and orderly shutdown.
#include "app/lifecycle.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "app/batch_receive.hpp"
#include "app/event_path.hpp"
#include "app/event_socket.hpp"
#include "app/standard_streams.hpp"
#include "conntrack/decoder.hpp"
#include "owner/owner.hpp"
#include "report/batch_writer.hpp"
#include "report/event_log.hpp"
#include "report/local_addresses.hpp"

namespace flowscribe::app {

namespace {

constexpr char ROOT_WARNING[] =
    "Warning: not running as root - conntrack netlink events and /proc/[pid]/fd access likely "
    "require root.\n";

// Shared with the stop handler: written only there, read afresh at every loop test.
volatile std::sig_atomic_t run_flag = 1;

// Shared with the SIGHUP handler: set there, cleared by the loop once it has reopened the log.
volatile std::sig_atomic_t reopen_requested = 0;

// Shared with the SIGUSR1 handler: set there, cleared by the loop once it has told its counters.
volatile std::sig_atomic_t counters_requested = 0;

// What the event path has seen, and what the loop has said of events lost.
EventCounts event_counts;
LossReport losses;

// The proc tree whose settings the daemon checks at start.
constexpr const char* PROC_ROOT = "/proc";

// The owner lookups' record, opened once the events can be received.
owner::OwnerState* owners = nullptr;

void handle_stop_signal(int /*signal_number*/) {
    run_flag = 0;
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

// Reports every event of the `count` datagrams just taken, in the order they arrived, and
// writes their lines out together.
void report_batch(const Receiver& receiver, const report::LocalAddressTable& addresses, int count) {
    owner::start_owner_batch(*owners, receiver.flows_after);
    EventBatch batch{&addresses, owners, receiver.fd, receiver.caught_up_at, 0, &event_counts};
    const auto taken = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < taken; ++i) {
        batch.taken_bytes += batch_datagram(i).size();
    }
    for (std::size_t i = 0; i < taken; ++i) {
        const std::span<const std::byte> datagram = batch_datagram(i);
        batch.taken_bytes -= datagram.size();
        if (!datagram.empty()) {
            conntrack::decode_datagram(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                                       report_event, &batch);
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
    while (run_flag != 0) {
        if (reopen_requested != 0) {
            reopen_requested = 0;
            report::reopen_event_log();
        }
        if (counters_requested != 0) {
            counters_requested = 0;
            report_counters(event_counts, receiver.fd);
        }
        const int n = receive_batch(receiver, wait_for_events);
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
    start_receiving(receiver);
    std::puts("flowscribe: listening for conntrack NEW/DESTROY events (Ctrl+C to stop)");
    std::fflush(stdout);

    const int status = receive_loop(receiver, addresses);

    std::puts("flowscribe: shutting down");
    std::fflush(stdout);
    report::flush_event_lines();
    report_counters(event_counts, receiver.fd);
    stop_receiving(receiver);
    report::close_event_log();
    owner::close_owner_state(*owners);
    return status;
}

}  // namespace flowscribe::app
