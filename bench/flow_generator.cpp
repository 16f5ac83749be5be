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
// fresh source ports), --slice-us U (pace slice, default 200), --hold-ms M (tcp hold, 10).
// Prints one line "sent=N errors=E seconds=S rate=R" when done; S runs from the start to the
// last flow sent, so a generator that could not keep the pace shows it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Destination ports rotate over this range; the benchmark's ruleset drops UDP arriving there,
// so no socket receives and no port-unreachable is sent back.
constexpr std::uint16_t DST_PORT_FIRST = 20000;
constexpr std::uint32_t DST_PORT_COUNT = 65535 - DST_PORT_FIRST + 1;
constexpr std::size_t SEND_BATCH = 32;
constexpr std::size_t LOCAL_SOCKETS = 128;
constexpr std::uint16_t TCP_SERVER_PORT_FIRST = 19000;
constexpr std::size_t TCP_SERVER_PORTS = 256;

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
};

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t when) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(when % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

sockaddr_in ipv4_address(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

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

// Thread `index` of `count` sending at `rate` flows a second all together.
struct Share {
    double rate;
    std::size_t index;
    std::size_t count;
};

// How many flows a thread owes `elapsed_ns` after the start: its part of what all owe, split
// so that the parts add up to exactly the rate times the time.
std::uint64_t owed(const Share& share, std::int64_t elapsed_ns) {
    const double all = share.rate * static_cast<double>(elapsed_ns) / 1e9;
    const auto part = [&](std::size_t i) {
        return static_cast<std::uint64_t>(all * static_cast<double>(i) /
                                          static_cast<double>(share.count));
    };
    return part(share.index + 1) - part(share.index);
}

struct Tally {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> errors{0};
    // When the last thread sent its last flow: later than the planned end if sending fell behind.
    std::atomic<std::int64_t> finished{0};
};

void account(Tally& tally, std::uint64_t sent, std::uint64_t errors) {
    tally.sent += sent;
    tally.errors += errors;
    const std::int64_t now = now_ns();
    std::int64_t seen = tally.finished.load();
    while (seen < now && !tally.finished.compare_exchange_weak(seen, now)) {
    }
}

// One UDP sending thread: `sockets` sockets, each sending to destination ports it has not used.
void udp_sender(const std::vector<int>& sockets, const char* dst_host, Share share,
                std::int64_t start, std::int64_t end, long slice_ns, Tally& tally) {
    std::vector<std::uint32_t> next_port(sockets.size(), 0);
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
                account(tally, sent, errors);
                return;
            }
            for (std::size_t i = 0; i < batch; ++i) {
                addresses[i].sin_port = htons(static_cast<std::uint16_t>(DST_PORT_FIRST + port++));
            }
            const int fd = sockets[current];
            current = (current + 1) % sockets.size();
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
    account(tally, sent, errors);
}

void run_udp(const Options& options, Tally& tally, std::int64_t start, std::int64_t end) {
    const bool local = options.mode == Mode::local;
    const char* src_host = local ? "127.0.0.1" : "127.0.0.2";
    const char* dst_host = local ? "127.0.0.1" : "127.0.0.3";
    const std::size_t count = local ? LOCAL_SOCKETS : options.sockets;
    const std::size_t threads = std::min(options.threads, count);
    std::vector<std::vector<int>> per_thread(threads);
    for (std::size_t i = 0; i < count; ++i) {
        const auto port = static_cast<std::uint16_t>(options.port_base + i);
        per_thread[i % threads].push_back(bound_udp_socket(src_host, port));
    }
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back(udp_sender, std::cref(per_thread[t]), dst_host,
                             Share{options.rate, t, threads}, start, end, options.slice_us * 1000,
                             std::ref(tally));
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

// The TCP server: accepts on every port of its range and closes each connection once the
// client has closed it.
[[noreturn]] void tcp_server(const std::vector<int>& listeners) {
    const int poll = epoll_create1(0);
    for (const int fd : listeners) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = static_cast<std::uint64_t>(fd) | (std::uint64_t{1} << 32U);
        epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
    }
    std::array<epoll_event, 256> ready{};
    for (;;) {
        const int n = epoll_wait(poll, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
            const int fd = static_cast<int>(tag & 0xffffffffU);
            if ((tag >> 32U) != 0) {
                for (;;) {
                    const int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (connection < 0) {
                        break;
                    }
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.u64 = static_cast<std::uint64_t>(connection);
                    epoll_ctl(poll, EPOLL_CTL_ADD, connection, &event);
                }
                continue;
            }
            close(fd);  // the client closed (reset) its end
        }
    }
}

// One TCP client thread: opens connections at its share of the rate, resets each after the
// hold time, so that no end stays in TIME_WAIT.
void tcp_client(Share share, std::int64_t start, std::int64_t end, long slice_ns,
                std::int64_t hold_ns, std::size_t first_port, Tally& tally) {
    struct Held {
        int fd;
        std::int64_t until;
    };
    std::deque<Held> held;
    const linger reset{1, 0};
    std::uint64_t sent = 0;
    std::uint64_t errors = 0;
    std::size_t port = first_port;
    auto release = [&](std::int64_t now) {
        while (!held.empty() && held.front().until <= now) {
            setsockopt(held.front().fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(held.front().fd);
            held.pop_front();
        }
    };
    for (std::int64_t slice = start; slice < end; slice += slice_ns) {
        sleep_until_ns(slice);
        const std::uint64_t target = owed(share, std::min(slice + slice_ns, end) - start);
        for (; sent < target; ++sent) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                ++errors;
                continue;
            }
            const sockaddr_in server =
                ipv4_address("127.0.0.1", static_cast<std::uint16_t>(TCP_SERVER_PORT_FIRST + port));
            port = (port + 1) % TCP_SERVER_PORTS;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
                errno != EINPROGRESS) {
                ++errors;
                close(fd);
                continue;
            }
            held.push_back({fd, now_ns() + hold_ns});
        }
        release(now_ns());
    }
    account(tally, sent, errors);
    release(INT64_MAX);
}

void run_tcp(const Options& options, Tally& tally, std::int64_t start, std::int64_t end) {
    std::vector<int> listeners;
    for (std::size_t i = 0; i < TCP_SERVER_PORTS; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const sockaddr_in address =
            ipv4_address("127.0.0.1", static_cast<std::uint16_t>(TCP_SERVER_PORT_FIRST + i));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 4096) != 0) {
            std::perror("flow_generator: tcp listen");
            std::exit(1);
        }
        listeners.push_back(fd);
    }
    const pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the client
        tcp_server(listeners);
    }
    for (const int fd : listeners) {
        close(fd);
    }
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < options.threads; ++t) {
        workers.emplace_back(tcp_client, Share{options.rate, t, options.threads}, start, end,
                             options.slice_us * 1000, options.hold_ms * 1'000'000,
                             t * TCP_SERVER_PORTS / options.threads, std::ref(tally));
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Let the server see the last resets, then stop it.
    usleep(50'000);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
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
                 "[--port-base P] [--slice-us U] [--hold-ms M]\n");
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
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--threads") {
            options.threads = static_cast<std::size_t>(std::max(1L, value));
        } else if (name == "--sockets") {
            options.sockets = static_cast<std::size_t>(std::max(1L, value));
        } else if (name == "--port-base") {
            options.port_base = static_cast<std::uint16_t>(value);
        } else if (name == "--slice-us") {
            options.slice_us = std::max(10L, value);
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
    if (options.mode == Mode::tcp) {
        run_tcp(options, tally, start, end);
    } else {
        run_udp(options, tally, start, end);
    }
    const double seconds = static_cast<double>(tally.finished.load() - start) / 1e9;
    std::printf("sent=%llu errors=%llu seconds=%.3f rate=%.0f\n",
                static_cast<unsigned long long>(tally.sent.load()),
                static_cast<unsigned long long>(tally.errors.load()), seconds,
                static_cast<double>(tally.sent.load()) / seconds);
    return 0;
}
