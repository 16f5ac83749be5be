// Offers fresh flows to the connection tracker at a paced rate, for the event benchmark.
//
//   flow_generator MODE RATE SECONDS [options]
//
// MODE "fwd": UDP sockets bound to 127.0.0.2 send to rotating ports on 127.0.0.3 (tracked, but
// neither end is a local address). "local": 128 long-lived UDP sockets bound to 127.0.0.1 send
// to rotating ports on 127.0.0.1 (both ends local, each flow owned by this process). "tcp": new
// TCP connections from this process to a server child on 127.0.0.1, each held about 10 ms.
//
// Every UDP datagram goes from a socket to a destination port that socket has not sent to
// before, so each is a new flow. The pace is kept in small time slices: each thread sends what
// its share of the rate owes at the start of each slice, then sleeps to the next one.
//
// Options: --threads N (sending threads, default 4), --sockets N (UDP sockets in fwd mode,
// default 256), --port-base P (first source port, so that successive runs in one namespace use
// fresh source ports), --slice-us U (pace slice, default 200), --hold-ms M (tcp hold, 10),
// --records PATH (append one line a flow made, with the time it was made: traffic.hpp).
// Prints one line "sent=N errors=E seconds=S rate=R pid=P" when done (and "server_pid=Q" in
// tcp mode); S runs from the start to the last flow sent, so a generator that could not keep
// the pace shows it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "timing.hpp"
#include "traffic.hpp"

namespace {

using flowscribe::bench::account;
using flowscribe::bench::append_flow_record;
using flowscribe::bench::ipv4_address;
using flowscribe::bench::now_ns;
using flowscribe::bench::owed;
using flowscribe::bench::Share;
using flowscribe::bench::sleep_until_ns;
using flowscribe::bench::Tally;

// Destination ports rotate over this range; the benchmark's ruleset drops UDP arriving there,
// so no socket receives and no port-unreachable is sent back.
constexpr std::uint16_t DST_PORT_FIRST = 20000;
constexpr std::uint32_t DST_PORT_COUNT = 65535 - DST_PORT_FIRST + 1;
constexpr std::size_t SEND_BATCH = 32;
constexpr std::size_t LOCAL_SOCKETS = 128;
constexpr std::uint16_t TCP_SERVER_PORT_FIRST = 19000;
constexpr std::size_t TCP_SERVER_PORTS = 256;
constexpr const char* TCP_HOST = "127.0.0.1";

enum class Mode { fwd, local, tcp };

struct Options {
    Mode mode{Mode::fwd};
    double rate{0};
    double seconds{0};
    std::size_t threads{4};
    std::size_t sockets{256};
    std::uint16_t port_base{1024};
    long slice_us{200};
    long hold_ms{10};
    const char* records{nullptr};
};

int bound_udp_socket(const char* host, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    const sockaddr_in address = ipv4_address(host, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "flow_generator: bind %s:%u: %s\n", host, port, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// A thread's sockets, and the address each is bound to.
struct BoundSockets {
    std::vector<int> fds;
    std::vector<sockaddr_in> addresses;
};

// One UDP sending thread: its sockets, each sending to destination ports it has not used.
void udp_sender(const BoundSockets& sockets, const char* dst_host, Share share, std::int64_t start,
                std::int64_t end, long slice_ns, bool record, Tally& tally) {
    std::vector<std::uint32_t> next_port(sockets.fds.size(), 0);
    std::string records;
    const int pid = getpid();
    const std::string name = record ? flowscribe::bench::own_command_name() : std::string();
    std::array<sockaddr_in, SEND_BATCH> addresses{};
    std::array<mmsghdr, SEND_BATCH> headers{};
    std::array<iovec, SEND_BATCH> vectors{};
    char payload = 'x';
    for (std::size_t i = 0; i < SEND_BATCH; ++i) {
        addresses[i] = ipv4_address(dst_host, 0);
        vectors[i].iov_base = &payload;
        vectors[i].iov_len = 1;
        headers[i].msg_hdr.msg_name = &addresses[i];
        headers[i].msg_hdr.msg_namelen = sizeof addresses[i];
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t sent = 0;
    std::uint64_t errors = 0;
    std::size_t current = 0;
    for (std::int64_t slice = start; slice < end; slice += slice_ns) {
        sleep_until_ns(slice);
        const std::uint64_t target = owed(share, std::min(slice + slice_ns, end) - start);
        while (sent < target) {
            const std::size_t batch = std::min<std::uint64_t>(SEND_BATCH, target - sent);
            std::uint32_t& port = next_port[current];
            if (port + batch > DST_PORT_COUNT) {
                std::fprintf(stderr, "flow_generator: out of fresh ports; use more sockets\n");
                account(tally, sent, errors, records);
                return;
            }
            const std::int64_t when = record ? now_ns() : 0;
            for (std::size_t i = 0; i < batch; ++i) {
                addresses[i].sin_port = htons(static_cast<std::uint16_t>(DST_PORT_FIRST + port++));
                if (record) {
                    append_flow_record(records, when, "UDP", sockets.addresses[current],
                                       addresses[i], pid, name.c_str());
                }
            }
            const int fd = sockets.fds[current];
            current = (current + 1) % sockets.fds.size();
            std::size_t done = 0;
            while (done < batch) {
                const int n =
                    sendmmsg(fd, headers.data() + done, static_cast<unsigned>(batch - done), 0);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                    continue;
                }
                // A datagram the kernel refused (table full, no buffer): counted, passed over.
                ++errors;
                ++done;
            }
            sent += batch;
        }
    }
    account(tally, sent, errors, records);
}

void run_udp(const Options& options, Tally& tally, std::int64_t start, std::int64_t end) {
    const bool local = options.mode == Mode::local;
    const char* src_host = local ? "127.0.0.1" : "127.0.0.2";
    const char* dst_host = local ? "127.0.0.1" : "127.0.0.3";
    const std::size_t count = local ? LOCAL_SOCKETS : options.sockets;
    const std::size_t threads = std::min(options.threads, count);
    std::vector<BoundSockets> per_thread(threads);
    for (std::size_t i = 0; i < count; ++i) {
        const auto port = static_cast<std::uint16_t>(options.port_base + i);
        per_thread[i % threads].fds.push_back(bound_udp_socket(src_host, port));
        per_thread[i % threads].addresses.push_back(ipv4_address(src_host, port));
    }
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back(udp_sender, std::cref(per_thread[t]), dst_host,
                             Share{options.rate, t, threads}, start, end, options.slice_us * 1000,
                             options.records != nullptr, std::ref(tally));
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

// New TCP connections from this process's threads to a server child of its own, each reset
// after the hold time, so that no end stays in TIME_WAIT. Returns the server's pid.
pid_t run_tcp(const Options& options, Tally& tally, std::int64_t start, std::int64_t end) {
    const std::vector<int> listeners =
        flowscribe::bench::listen_tcp(TCP_HOST, TCP_SERVER_PORT_FIRST, TCP_SERVER_PORTS);
    const pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the client
        flowscribe::bench::serve_tcp(listeners);
    }
    for (const int fd : listeners) {
        close(fd);
    }
    const flowscribe::bench::TcpPlan plan{.host = TCP_HOST,
                                          .first_port = TCP_SERVER_PORT_FIRST,
                                          .port_count = TCP_SERVER_PORTS,
                                          .hold_ns = options.hold_ms * 1'000'000,
                                          .reset = true,
                                          .record = options.records != nullptr};
    flowscribe::bench::run_tcp_clients(options.rate, options.threads, start, end,
                                       options.slice_us * 1000, plan, tally);
    // Let the server see the last resets, then stop it.
    usleep(50'000);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return server;
}

bool parse_mode(std::string_view text, Mode& mode) {
    if (text == "fwd") {
        mode = Mode::fwd;
    } else if (text == "local") {
        mode = Mode::local;
    } else if (text == "tcp") {
        mode = Mode::tcp;
    } else {
        return false;
    }
    return true;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: flow_generator fwd|local|tcp RATE SECONDS [--threads N] [--sockets N] "
                 "[--port-base P] [--slice-us U] [--hold-ms M] [--records PATH]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    if (argc < 4 || !parse_mode(argv[1], options.mode)) {
        usage();
    }
    options.rate = std::strtod(argv[2], nullptr);
    options.seconds = std::strtod(argv[3], nullptr);
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);  // not for --records
        if (name == "--threads") {
            options.threads = static_cast<std::size_t>(std::max(1L, value));
        } else if (name == "--sockets") {
            options.sockets = static_cast<std::size_t>(std::max(1L, value));
        } else if (name == "--port-base") {
            options.port_base = static_cast<std::uint16_t>(value);
        } else if (name == "--slice-us") {
            options.slice_us = std::max(10L, value);
        } else if (name == "--records") {
            options.records = argv[i + 1];
        } else if (name == "--hold-ms") {
            options.hold_ms = std::max(0L, value);
        } else {
            usage();
        }
    }
    if ((argc - 4) % 2 != 0 || options.rate <= 0 || options.seconds <= 0) {
        usage();
    }
    const std::size_t sockets = options.mode == Mode::local ? LOCAL_SOCKETS : options.sockets;
    if (options.mode != Mode::tcp && options.port_base + sockets > DST_PORT_FIRST) {
        std::fprintf(stderr, "flow_generator: source ports would reach %u\n", DST_PORT_FIRST);
        std::exit(2);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    rlimit files{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files);
    Tally tally;
    // Everyone starts on the same slice boundary a little ahead, once the sockets exist.
    const std::int64_t start = now_ns() + 20'000'000;
    const auto end = start + static_cast<std::int64_t>(options.seconds * 1e9);
    pid_t server = 0;
    if (options.mode == Mode::tcp) {
        server = run_tcp(options, tally, start, end);
    } else {
        run_udp(options, tally, start, end);
    }
    if (options.records != nullptr &&
        !flowscribe::bench::save_flow_records(options.records, tally.records)) {
        std::perror("flow_generator: records");
        return 1;
    }
    flowscribe::bench::print_tally(tally, start, server);
    return 0;
}
