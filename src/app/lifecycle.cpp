// Start-up order, the receive loop and orderly shutdown.
#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "app/batch_receive.hpp"
#include "app/command_line.hpp"
#include "app/event_path.hpp"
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

// Shared with the stop handler: written only there, read afresh at every loop test.
volatile std::sig_atomic_t run_flag = 1;

// Shared with the SIGHUP handler: set there, cleared by the loop once it has reopened the log.
volatile std::sig_atomic_t reopen_requested = 0;

// Shared with the SIGUSR1 handler: set there, cleared by the loop once it has told its counters.
volatile std::sig_atomic_t counters_requested = 0;

// Shared with the SIGALRM handler: set there once the tracker has had time to follow a flow,
// cleared by the loop once it has looked.
volatile std::sig_atomic_t tracking_check_due = 0;

// The service manager that started the daemon, told when it is ready and how it is doing.
ServiceNotifier service_manager;

// What the event path has seen, and what the loop has said of events lost.
EventCounts event_counts;
LossReport losses;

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
void tell_counters(int event_fd) {
    report_counters(event_counts, event_fd);
    constexpr std::string_view STATUS = "STATUS=";
    std::array<char, STATUS.size() + COUNTERS_TEXT_SIZE> state{};
    std::memcpy(state.data(), STATUS.data(), STATUS.size());
    format_counters(std::span(state).subspan(STATUS.size()), event_counts, event_fd);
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

// Receives and reports until the run flag is cleared or receiving fails for good. Returns the
// exit status of the run.
int receive_loop(Receiver& receiver, const report::LocalAddressTable& addresses) {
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
            tell_counters(receiver.fd);
        }
        if (tracking_check_due != 0) {
            tracking_check_due = 0;
            check_tracking(PROC_ROOT, event_counts.events);
        }
        const int n = receive_batch(receiver, may_wait);
        if (n > 0) {
            // A stop signal meanwhile takes effect once every event already taken is reported.
            report_batch(receiver, addresses, n);
            report_losses_due(losses, receiver.fd, clock::monotonic_ns());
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
            note_overflow(losses, receiver.fd, clock::monotonic_ns());
            continue;
        }
        diagnostics::say_failure(diagnostics::Priority::ERROR, "recv", errno);
        return 1;
    }
    return 0;
}

}  // namespace

int run_daemon(const char* notify_socket) {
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
    const int status = receive_loop(receiver, addresses);
    event_socket_fd = -1;  // before the close: a late signal must not touch a reused number

    std::puts("flowscribe: shutting down");
    std::fflush(stdout);
    notify_service(service_manager, "STOPPING=1");
    close_service_notifier(service_manager);
    report::flush_event_lines();
    report_counters(event_counts, receiver.fd);
    stop_receiving(receiver);
    report::close_event_log();
    owner::close_owner_state(*owners);
    return status;
}

}  // namespace flowscribe::app
