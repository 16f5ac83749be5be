// The busy-host benchmark's traffic: servers, a long-lived client, new programs, and
// long-lived processes that hold many descriptors.
//
//   busy_generator server HOST FIRST_PORT COUNT
//   busy_generator deaf HOST FIRST_PORT COUNT BACKLOG
//   busy_generator client HOST FIRST_PORT COUNT RATE SECONDS [options]
//   busy_generator programs HOST FIRST_PORT COUNT RATE SECONDS [options]
//   busy_generator senders HOST FIRST_PORT COUNT RATE SECONDS [options]
//   busy_generator residents HOST FIRST_PORT COUNT RATE SECONDS --processes N --descriptors M
//                            [options]
//
// "server" listens on HOST (an address, or 0.0.0.0 for every address), ports FIRST_PORT to
// FIRST_PORT+COUNT-1, accepts every connection at once and closes it once its client has; it
// prints "ready pid=P name=NAME" and runs until it is stopped. "deaf" listens in the same way
// with a queue of BACKLOG connections and never accepts one, so that the kernel drops the SYNs
// that find the queue full; it prints the same line. "client" is one process that opens new
// TCP connections to those ports at RATE a second for SECONDS, each held --hold-ms (default
// 10) and then closed, so that its end stays in TIME_WAIT as a real client's does; --threads N
// (default 1) splits the rate between threads of that one process; --source-ports P binds each
// connection to the next source port from P in turn (traffic.hpp). "programs" starts RATE new
// programs a second for SECONDS: each is this binary executed afresh, renamed "prog-SEQ", and
// opens one connection to the next port, holds it --hold-ms (0: closes it at once), closes it
// and exits. "senders" starts new programs in the same way, each renamed "send-SEQ": it binds
// a UDP socket to HOST and a port the kernel picks from its local port range, sends one
// datagram to port FIRST_PORT+SEQ%COUNT (a new flow each, even when the source port was used
// before), holds the socket --hold-ms and exits. "residents" starts --processes N processes,
// "resident-I", each holding --descriptors M descriptors (half of them UDP sockets, one of those
// bound to HOST and the others not, and half /dev/null opened), prints
// "ready pid=P name=NAME" once all hold theirs and starts when a line comes on its standard
// input; then together they send at RATE a second for SECONDS: each process, every N/RATE
// seconds, a datagram to the next port from a new UDP socket that it holds --hold-ms.
//
// Every flow made is recorded with --records PATH (traffic.hpp gives the line). "client",
// "programs", "senders" and "residents" print the line of print_tally when done.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <string_view>

#include "timing.hpp"
#include "traffic.hpp"

namespace {

using flowscribe::bench::now_ns;

constexpr const char* SERVER_NAME = "busy_server";
constexpr const char* CLIENT_NAME = "busy_client";
constexpr const char* SPAWNER_NAME = "busy_spawner";
constexpr const char* DEAF_NAME = "busy_deaf";
constexpr const char* RESIDENTS_NAME = "busy_residents";
// Of a resident's UDP sockets, this many are bound to the host (rows of the UDP table); the
// rest are never bound, as sockets that a process made and has not used yet.
constexpr std::size_t RESIDENT_BOUND = 1;
constexpr long SLICE_NS = 200'000;
// Everyone starts on the same slice boundary a little ahead, once the sockets exist.
constexpr std::int64_t START_DELAY_NS = 20'000'000;
constexpr rlim_t OPEN_FILES = 65536;

struct Options {
    const char* host{nullptr};
    std::uint16_t first_port{0};
    std::size_t port_count{1};
    double rate{0};
    double seconds{0};
    long hold_ms{10};
    std::size_t threads{1};
    std::size_t processes{0};
    std::size_t descriptors{0};
    std::uint16_t source_port{0};
    const char* records{nullptr};
};

// What the resident processes share with their parent: when they start, and what they made.
struct ResidentsShared {
    std::atomic<std::int64_t> start{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::int64_t> finished{0};
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: busy_generator server HOST FIRST_PORT COUNT\n"
                 "       busy_generator deaf HOST FIRST_PORT COUNT BACKLOG\n"
                 "       busy_generator client|programs|senders|residents HOST FIRST_PORT COUNT "
                 "RATE SECONDS [--hold-ms M] [--threads N] [--source-ports P] [--processes N] "
                 "[--descriptors M] [--records PATH]\n");
    std::exit(2);
}

void set_name(const char* name) {
    prctl(PR_SET_NAME, name);
}

void save_or_die(const char* path, const std::string& records) {
    if (path != nullptr && !flowscribe::bench::save_flow_records(path, records)) {
        std::perror("busy_generator: records");
        std::exit(1);
    }
}

[[noreturn]] void run_server(const Options& options) {
    set_name(SERVER_NAME);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    const std::vector<int> listeners =
        flowscribe::bench::listen_tcp(options.host, options.first_port, options.port_count);
    std::printf("ready pid=%d name=%s\n", getpid(), SERVER_NAME);
    std::fflush(stdout);
    flowscribe::bench::serve_tcp(listeners);
}

[[noreturn]] void run_deaf(const Options& options, int backlog) {
    set_name(DEAF_NAME);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    const std::vector<int> listeners = flowscribe::bench::listen_tcp(
        options.host, options.first_port, options.port_count, backlog);
    std::printf("ready pid=%d name=%s\n", getpid(), DEAF_NAME);
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

int run_client(const Options& options) {
    set_name(CLIENT_NAME);
    flowscribe::bench::Tally tally;
    const std::int64_t start = now_ns() + START_DELAY_NS;
    const auto end = start + static_cast<std::int64_t>(options.seconds * 1e9);
    const flowscribe::bench::TcpPlan plan{.host = options.host,
                                          .first_port = options.first_port,
                                          .port_count = options.port_count,
                                          .hold_ns = options.hold_ms * 1'000'000,
                                          .reset = false,
                                          .record = options.records != nullptr,
                                          .first_source_port = options.source_port};
    flowscribe::bench::run_tcp_clients(options.rate, options.threads, start, end, SLICE_NS, plan,
                                       tally);
    save_or_die(options.records, tally.records);
    flowscribe::bench::print_tally(tally, start, 0);
    return 0;
}

// A new program: renamed "prog-SEQ", it opens one connection, holds it and closes it.
int run_one(const char* host, std::uint16_t port, long hold_ms, const char* sequence,
            const char* records) {
    std::array<char, 16> name{};
    std::snprintf(name.data(), name.size(), "prog-%s", sequence);
    set_name(name.data());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in server = flowscribe::bench::ipv4_address(host, port);
    const std::int64_t when = now_ns();
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        std::perror("busy_generator one: connect");
        return 1;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    std::string record;
    flowscribe::bench::append_flow_record(record, when, "TCP", local, server, getpid(),
                                          name.data());
    if (records[0] != '\0') {
        save_or_die(records, record);
    }
    usleep(static_cast<useconds_t>(hold_ms * 1000));
    close(fd);
    return 0;
}

// A new program: renamed "send-SEQ", it binds a UDP socket to `host` and a port of the kernel's
// choice, sends one datagram to `port`, holds the socket and exits.
int run_send(const char* host, std::uint16_t port, long hold_ms, const char* sequence,
             const char* records) {
    std::array<char, 16> name{};
    std::snprintf(name.data(), name.size(), "send-%s", sequence);
    set_name(name.data());
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in any = flowscribe::bench::ipv4_address(host, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        std::perror("busy_generator send: bind");
        return 1;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const sockaddr_in target = flowscribe::bench::ipv4_address(host, port);
    const char payload = 'x';
    const std::int64_t when = now_ns();
    if (sendto(fd, &payload, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
        1) {
        std::perror("busy_generator send: sendto");
        return 1;
    }
    std::string record;
    flowscribe::bench::append_flow_record(record, when, "UDP", local, target, getpid(),
                                          name.data());
    if (records[0] != '\0') {
        save_or_die(records, record);
    }
    usleep(static_cast<useconds_t>(hold_ms * 1000));
    close(fd);
    return 0;
}

// Starts new programs at the rate: this binary executed afresh in mode `child_mode` ("one" or
// "send"), each with the next port.
int run_programs(const Options& options, const char* child_mode) {
    set_name(SPAWNER_NAME);
    std::array<char, 4096> self{};
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        std::perror("busy_generator: /proc/self/exe");
        return 1;
    }
    // The programs are reaped by the kernel; wait() below returns once all have ended.
    std::signal(SIGCHLD, SIG_IGN);
    const std::string host = options.host;
    const std::string hold = std::to_string(options.hold_ms);
    const std::string records = options.records != nullptr ? options.records : "";
    flowscribe::bench::Tally tally;
    const flowscribe::bench::Share share{options.rate, 0, 1};
    const std::int64_t start = now_ns() + START_DELAY_NS;
    const auto end = start + static_cast<std::int64_t>(options.seconds * 1e9);
    std::uint64_t started = 0;
    std::uint64_t errors = 0;
    for (std::int64_t slice = start; slice < end; slice += SLICE_NS) {
        flowscribe::bench::sleep_until_ns(slice);
        const std::uint64_t target =
            flowscribe::bench::owed(share, std::min(slice + SLICE_NS, end) - start);
        for (; started < target; ++started) {
            const std::string port = std::to_string(
                options.first_port + static_cast<std::size_t>(started) % options.port_count);
            const std::string sequence = std::to_string(started);
            const pid_t child = fork();
            if (child == 0) {
                execl(self.data(), "busy_generator", child_mode, host.c_str(), port.c_str(),
                      hold.c_str(), sequence.c_str(), records.c_str(), nullptr);
                _exit(127);
            }
            if (child < 0) {
                ++errors;
            }
        }
    }
    flowscribe::bench::account(tally, started, errors, "");
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    flowscribe::bench::print_tally(tally, start, 0);
    return 0;
}

// One resident: holds its descriptors, says it is ready, waits for the start, then sends from a
// new socket every `interval_ns`, from its own place in the round, each socket held --hold-ms.
[[noreturn]] void run_resident(const Options& options, std::size_t index, int ready, int go,
                               ResidentsShared& shared) {
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "resident-%zu", index);
    set_name(name.data());
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    const std::string command = flowscribe::bench::own_command_name();  // as the kernel cut it
    const sockaddr_in any = flowscribe::bench::ipv4_address(options.host, 0);
    const std::size_t sockets = options.descriptors / 2;
    for (std::size_t i = 0; i < options.descriptors; ++i) {
        // Held until the process exits.
        const int fd = i < sockets ? socket(AF_INET, SOCK_DGRAM, 0) : open("/dev/null", O_RDONLY);
        if (fd < 0 || (i < sockets && i < RESIDENT_BOUND &&
                       bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)) {
            std::perror("busy_generator resident: descriptors");
            _exit(1);
        }
    }
    const char byte = 'x';
    if (write(ready, &byte, 1) != 1) {
        _exit(1);
    }
    char got = 0;
    while (read(go, &got, 1) < 0 && errno == EINTR) {
    }
    // The parent closed its end: the start time is set.
    const std::int64_t start = shared.start.load();
    const auto interval_ns =
        static_cast<std::int64_t>(static_cast<double>(options.processes) / options.rate * 1e9);
    const auto end = start + static_cast<std::int64_t>(options.seconds * 1e9);
    const auto offset =
        static_cast<std::int64_t>(static_cast<double>(interval_ns) * static_cast<double>(index) /
                                  static_cast<double>(options.processes));
    struct Held {
        int fd;
        std::int64_t until;
    };
    std::deque<Held> held;
    std::string records;
    std::uint64_t sent = 0;
    std::uint64_t errors = 0;
    std::int64_t last_sent = start;
    const char payload = 'x';
    auto release = [&held](std::int64_t before) {
        while (!held.empty() && held.front().until <= before) {
            flowscribe::bench::sleep_until_ns(held.front().until);
            close(held.front().fd);
            held.pop_front();
        }
    };
    for (std::uint64_t round = 0;; ++round) {
        const std::int64_t next = start + offset + static_cast<std::int64_t>(round) * interval_ns;
        if (next >= end) {
            break;
        }
        release(next);
        flowscribe::bench::sleep_until_ns(next);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            ++errors;
            if (fd >= 0) {
                close(fd);
            }
            continue;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        const std::size_t port = (round * options.processes + index) % options.port_count;
        const sockaddr_in target = flowscribe::bench::ipv4_address(
            options.host, static_cast<std::uint16_t>(options.first_port + port));
        const std::int64_t when = now_ns();
        if (sendto(fd, &payload, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
            1) {
            ++errors;
            close(fd);
            continue;
        }
        ++sent;
        last_sent = now_ns();
        if (options.records != nullptr) {
            flowscribe::bench::append_flow_record(records, when, "UDP", local, target, getpid(),
                                                  command.c_str());
        }
        held.push_back({fd, now_ns() + options.hold_ms * 1'000'000});
    }
    release(INT64_MAX);
    save_or_die(options.records, records);
    shared.sent += sent;
    shared.errors += errors;
    std::int64_t seen = shared.finished.load();
    while (seen < last_sent && !shared.finished.compare_exchange_weak(seen, last_sent)) {
    }
    _exit(0);
}

// The residents: starts them, says "ready" once all hold their descriptors, and starts them
// together when a line comes on standard input.
int run_residents(const Options& options) {
    set_name(RESIDENTS_NAME);
    if (options.processes == 0 || options.descriptors == 0) {
        usage();
    }
    void* memory = mmap(nullptr, sizeof(ResidentsShared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("busy_generator: mmap");
        return 1;
    }
    auto* shared = new (memory) ResidentsShared{};
    std::array<int, 2> ready{};
    std::array<int, 2> go{};
    if (pipe(ready.data()) != 0 || pipe(go.data()) != 0) {
        std::perror("busy_generator: pipe");
        return 1;
    }
    for (std::size_t i = 0; i < options.processes; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            close(go[1]);
            run_resident(options, i, ready[1], go[0], *shared);
        }
        if (child < 0) {
            std::perror("busy_generator: fork");
            return 1;
        }
    }
    close(ready[1]);
    close(go[0]);
    std::size_t count = 0;
    std::array<char, 256> bytes{};
    while (count < options.processes) {
        const ssize_t n = read(ready[0], bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        count += static_cast<std::size_t>(n);
    }
    if (count < options.processes) {
        std::fprintf(stderr, "busy_generator: %zu of %zu residents started\n", count,
                     options.processes);
        return 1;  // the others end with this process (their parent-death signal)
    }
    std::printf("ready pid=%d name=%s\n", getpid(), RESIDENTS_NAME);
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
    shared->start = now_ns() + START_DELAY_NS;
    close(go[1]);  // every resident's read returns: start
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    flowscribe::bench::Tally tally;
    tally.sent = shared->sent.load();
    tally.errors = shared->errors.load();
    tally.finished = shared->finished.load();
    flowscribe::bench::print_tally(tally, shared->start.load(), 0);
    return 0;
}

long number(const char* text) {
    return std::strtol(text, nullptr, 10);
}

Options parse(int argc, char** argv, bool paced) {
    Options options;
    const int fixed = paced ? 7 : 5;
    if (argc < fixed) {
        usage();
    }
    options.host = argv[2];
    options.first_port = static_cast<std::uint16_t>(number(argv[3]));
    options.port_count = static_cast<std::size_t>(std::max(1L, number(argv[4])));
    if (!paced) {
        return options;
    }
    options.rate = std::strtod(argv[5], nullptr);
    options.seconds = std::strtod(argv[6], nullptr);
    for (int i = fixed; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--hold-ms") {
            options.hold_ms = std::max(0L, number(argv[i + 1]));
        } else if (name == "--threads") {
            options.threads = static_cast<std::size_t>(std::max(1L, number(argv[i + 1])));
        } else if (name == "--processes") {
            options.processes = static_cast<std::size_t>(std::max(0L, number(argv[i + 1])));
        } else if (name == "--source-ports") {
            options.source_port = static_cast<std::uint16_t>(number(argv[i + 1]));
        } else if (name == "--descriptors") {
            options.descriptors = static_cast<std::size_t>(std::max(0L, number(argv[i + 1])));
        } else if (name == "--records") {
            options.records = argv[i + 1];
        } else {
            usage();
        }
    }
    if ((argc - fixed) % 2 != 0 || options.rate <= 0 || options.seconds <= 0) {
        usage();
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
    }
    const rlimit files{OPEN_FILES, OPEN_FILES};
    setrlimit(RLIMIT_NOFILE, &files);
    const std::string_view mode = argv[1];
    if (mode == "one" && argc == 7) {
        return run_one(argv[2], static_cast<std::uint16_t>(number(argv[3])), number(argv[4]),
                       argv[5], argv[6]);
    }
    if (mode == "send" && argc == 7) {
        return run_send(argv[2], static_cast<std::uint16_t>(number(argv[3])), number(argv[4]),
                        argv[5], argv[6]);
    }
    if (mode == "server") {
        run_server(parse(argc, argv, false));
    }
    if (mode == "deaf" && argc == 6) {
        run_deaf(parse(argc - 1, argv, false), static_cast<int>(number(argv[5])));
    }
    if (mode == "client") {
        return run_client(parse(argc, argv, true));
    }
    if (mode == "programs") {
        return run_programs(parse(argc, argv, true), "one");
    }
    if (mode == "senders") {
        return run_programs(parse(argc, argv, true), "send");
    }
    if (mode == "residents") {
        return run_residents(parse(argc, argv, true));
    }
    usage();
}
