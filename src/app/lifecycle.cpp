// Start-up order, the receive loop and orderly shutdown.
#include "app/lifecycle.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>

#include "app/event_socket.hpp"
#include "app/standard_streams.hpp"
#include "conntrack/decoder.hpp"
#include "conntrack/flow_event.hpp"
#include "owner/attribution.hpp"
#include "report/event_line.hpp"
#include "report/event_log.hpp"
#include "report/local_addresses.hpp"

namespace flowscribe::app {

namespace {

constexpr char ROOT_WARNING[] =
    "Warning: not running as root - conntrack netlink events and /proc/[pid]/fd access likely "
    "require root.\n";
static_assert(sizeof ROOT_WARNING - 1 == 103);

// Shared with the stop handler: written only there, read afresh at every loop test.
volatile std::sig_atomic_t run_flag = 1;

// Shared with the SIGHUP handler: set there, cleared by the loop once it has reopened the log.
volatile std::sig_atomic_t reopen_requested = 0;

int event_socket_fd = -1;

// One buffer per datagram of a batch. Netlink headers are read in place, so each keeps their
// 4-byte alignment; page-aligned, so a buffer costs resident memory only for the pages that
// datagrams have filled.
using ReceiveBuffer = std::array<std::byte, RECEIVE_BUFFER_SIZE>;
alignas(4096) std::array<ReceiveBuffer, RECEIVE_BATCH_SIZE> receive_buffers;
std::array<iovec, RECEIVE_BATCH_SIZE> receive_vectors;
std::array<mmsghdr, RECEIVE_BATCH_SIZE> receive_headers;

report::LocalAddressTable local_addresses;

// Bytes of the datagrams taken with the current batch and not yet reported: still waiting, as
// the ones in the socket's queue are.
std::size_t taken_bytes = 0;

// Whether the event socket's queue, with what is taken and not yet reported, is more than half
// full. A queue that cannot be read counts as not full.
bool queue_over_half_full() {
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t size = sizeof memory;
    if (getsockopt(event_socket_fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &size) != 0) {
        return false;
    }
    const std::uint64_t queued = std::uint64_t{memory[SK_MEMINFO_RMEM_ALLOC]} + taken_bytes;
    return queued > memory[SK_MEMINFO_RCVBUF] / 2;
}

// The attribution step, skipped once the queue is more than half full: under a burst a line
// without its owner is worth far more than a line lost to an overflowing queue.
void attribute_unless_overloaded(const conntrack::FlowEvent& event, bool src_is_local,
                                 bool dst_is_local, std::span<char> suffix) {
    if (!owner::wants_owner(event, src_is_local, dst_is_local) || queue_over_half_full()) {
        return;
    }
    owner::attribute_event(event, src_is_local, dst_is_local, suffix);
}

void on_event(const conntrack::FlowEvent& event, void* context) {
    const auto& table = *static_cast<const report::LocalAddressTable*>(context);
    std::array<char, report::EVENT_LINE_SIZE> line{};
    const std::size_t length =
        report::build_event_line(event, table, attribute_unless_overloaded, line);
    report::queue_event_line(std::string_view(line.data(), length));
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

// Waits for the next datagram and takes it together with those already queued behind it, at
// most RECEIVE_BATCH_SIZE. Returns how many were taken, or -1 with errno set.
int receive_batch() {
    // MSG_WAITFORONE: only the first datagram is waited for; a line never waits for a receive
    // that could block once its event has arrived.
    return recvmmsg(event_socket_fd, receive_headers.data(),
                    static_cast<unsigned>(receive_headers.size()), MSG_WAITFORONE, nullptr);
}

// Reports every event of the `count` datagrams just taken, in the order they arrived, and
// writes their lines out together.
void report_batch(int count) {
    taken_bytes = 0;
    for (int i = 0; i < count; ++i) {
        taken_bytes += receive_headers[static_cast<std::size_t>(i)].msg_len;
    }
    for (int i = 0; i < count; ++i) {
        const unsigned length = receive_headers[static_cast<std::size_t>(i)].msg_len;
        taken_bytes -= length;
        if (length > 0) {
            conntrack::decode_datagram(receive_buffers[static_cast<std::size_t>(i)].data(),
                                       static_cast<std::int32_t>(length), on_event,
                                       &local_addresses);
        }
    }
    // Looked at before the lines are written, so that after a rotation they go to the new log.
    report::follow_event_log(std::time(nullptr));
    report::flush_event_lines();
}

void handle_reopen_signal(int /*signal_number*/) {
    reopen_requested = 1;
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
}

// Receives and reports until the run flag is cleared or receiving fails for good. Returns the
// exit status of the run.
int receive_loop() {
    prepare_receive_batch();
    while (run_flag != 0) {
        if (reopen_requested != 0) {
            reopen_requested = 0;
            report::reopen_event_log();
        }
        const int n = receive_batch();
        if (n > 0) {
            // A stop signal meanwhile takes effect once every event already taken is reported.
            report_batch(n);
            continue;
        }
        if (n == 0 || errno == EINTR) {
            continue;
        }
        if (run_flag == 0) {
            break;
        }
        const int error = errno;
        std::perror("recv");
        // The queue overflowed during a burst: those events are gone, the later ones are not.
        if (error == ENOBUFS) {
            continue;
        }
        return 1;
    }
    return 0;
}

}  // namespace

void handle_stop_signal(int /*signal_number*/) {
    run_flag = 0;
}

int run_daemon() {
    keep_standard_streams_open();
    if (geteuid() != 0) {
        std::fwrite(ROOT_WARNING, 1, sizeof ROOT_WARNING - 1, stderr);
    }
    install_signal_handlers();
    report::load_local_addresses(local_addresses);
    report::open_event_log();

    const int fd = open_event_socket();
    if (fd < 0) {
        report::close_event_log();
        return 1;
    }
    event_socket_fd = fd;
    std::puts("flowscribe: listening for conntrack NEW/DESTROY events (Ctrl+C to stop)");
    std::fflush(stdout);

    const int status = receive_loop();

    std::puts("flowscribe: shutting down");
    std::fflush(stdout);
    if (event_socket_fd >= 0) {
        close(event_socket_fd);
    }
    report::close_event_log();
    return status;
}

}  // namespace flowscribe::app
