// Start-up order, the receive loop and orderly shutdown.
#include "app/lifecycle.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/event_socket.hpp"
#include "conntrack/decoder.hpp"
#include "conntrack/flow_event.hpp"
#include "procfs/attribution.hpp"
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

int event_socket_fd = -1;

// Netlink headers are read in place, so the buffer keeps their 4-byte alignment.
alignas(4) std::array<std::byte, RECEIVE_BUFFER_SIZE> receive_buffer;

report::LocalAddressTable local_addresses;

void on_event(const conntrack::FlowEvent& event, void* context) {
    const auto& table = *static_cast<const report::LocalAddressTable*>(context);
    report::report_event(event, table, procfs::attribute_event);
}

void install_stop_handler() {
    struct sigaction action {};
    action.sa_handler = handle_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked receive must return on a stop signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Receives and reports until the run flag is cleared or receiving fails for good. Returns the
// exit status of the run.
int receive_loop() {
    while (run_flag != 0) {
        const ssize_t n = recv(event_socket_fd, receive_buffer.data(), receive_buffer.size(), 0);
        if (n > 0) {
            conntrack::decode_datagram(receive_buffer.data(), static_cast<std::int32_t>(n),
                                       on_event, &local_addresses);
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
    if (geteuid() != 0) {
        std::fwrite(ROOT_WARNING, 1, sizeof ROOT_WARNING - 1, stderr);
    }
    install_stop_handler();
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
