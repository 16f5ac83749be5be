// The busy-host benchmark's traffic: a server, a long-lived client, and new programs.
//
//   busy_generator server HOST FIRST_PORT COUNT
//   busy_generator client HOST FIRST_PORT COUNT RATE SECONDS [options]
//   busy_generator programs HOST FIRST_PORT COUNT RATE SECONDS [options]
//
// "server" listens on HOST (an address, or 0.0.0.0 for every address), ports FIRST_PORT to
// FIRST_PORT+COUNT-1, accepts every connection at once and closes it once its client has; it
// prints "ready pid=P name=NAME" and runs until it is stopped. "client" is one process that
// opens new TCP connections to those ports at RATE a second for SECONDS, each held --hold-ms
// (default 10) and then closed, so that its end stays in TIME_WAIT as a real client's does;
// --threads N (default 1) splits the rate between threads of that one process. "programs"
// starts RATE new programs a second for SECONDS: each is this binary executed afresh, renamed
// "prog-SEQ", and opens one connection to the next port, holds it --hold-ms, closes it and
// exits.
//
// Every flow made is recorded with --records PATH (traffic.hpp gives the line). "client" and
// "programs" print the line of print_tally when done.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "timing.hpp"
#include "traffic.hpp"

namespace {

using flowscribe::bench::now_ns;

constexpr const char* SERVER_NAME = "busy_server";
constexpr const char* CLIENT_NAME = "busy_client";
constexpr const char* SPAWNER_NAME = "busy_spawner";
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
    const char* records{nullptr};
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: busy_generator server HOST FIRST_PORT COUNT\n"
                 "       busy_generator client|programs HOST FIRST_PORT COUNT RATE SECONDS "
                 "[--hold-ms M] [--threads N] [--records PATH]\n");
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
                                          .record = options.records != nullptr};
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

int run_programs(const Options& options) {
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
                execl(self.data(), "busy_generator", "one", host.c_str(), port.c_str(),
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
    if (mode == "server") {
        run_server(parse(argc, argv, false));
    }
    if (mode == "client") {
        return run_client(parse(argc, argv, true));
    }
    if (mode == "programs") {
        return run_programs(parse(argc, argv, true));
    }
    usage();
}
