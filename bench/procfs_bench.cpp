// Times the socket owner lookup on a loaded host: a private network namespace with a few
// hundred child processes holding tens of descriptors each and ten thousand loopback socket
// rows. Prints the median of several runs for this library, for the plain stdio version and
// for `ss -tanp`. Must run as root; it stops and reaps its children by itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <net/if.h>
#include <string>
#include <vector>

#include "conntrack/wire.hpp"
#include "plain_lookup.hpp"
#include "procfs/attribution.hpp"
#include "procfs/process_scan.hpp"
#include "procfs/socket_row.hpp"
#include "procfs/socket_table.hpp"

namespace flowscribe::bench {
namespace {

constexpr int CHILDREN = 300;
constexpr int CONNECTIONS_PER_CHILD = 16;  // each gives a client and an accepted socket
constexpr int PIPES_PER_CHILD = 8;
constexpr int TARGET_FD = 1000;  // the probed socket is moved here, the end of its fd list
constexpr std::size_t TABLE_ROWS = 10000;
constexpr int REPETITIONS = 21;
constexpr int SS_REPETITIONS = 5;
constexpr unsigned WATCHDOG_SECONDS = 600;

// What a child reports once its sockets are set up.
struct ChildReport {
    pid_t pid{0};
    std::uint16_t port{0};  // local port of its probed client socket
};

struct Holder {
    pid_t pid{0};
    std::uint16_t port{0};
    std::size_t position{0};  // 1-based place among the processes in /proc order
};

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

bool bring_loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice, or -1.
int open_listener() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, CONNECTIONS_PER_CHILD * 2) != 0) {
        return -1;
    }
    return fd;
}

// The child's life: open pipes and loopback connections, report the probed socket's port, and
// hold everything until the parent closes the control pipe (or dies).
[[noreturn]] void run_child(pid_t parent, int control_read, int report_write) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
    for (int i = 0; i < PIPES_PER_CHILD; ++i) {
        std::array<int, 2> ends{};
        if (pipe(ends.data()) != 0) {
            _exit(1);
        }
    }
    const int listener = open_listener();
    if (listener < 0) {
        _exit(1);
    }
    const sockaddr_in server = loopback(local_port(listener));
    const sockaddr_in any_port = loopback(0);
    int client = -1;
    for (int i = 0; i < CONNECTIONS_PER_CHILD; ++i) {
        // Bound before connecting, so that no other client shares its local port and its row.
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 ||
            bind(client, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0 ||
            connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
            accept(listener, nullptr, nullptr) < 0) {
            _exit(1);
        }
    }
    const int probed = fcntl(client, F_DUPFD_CLOEXEC, TARGET_FD);
    close(client);
    const ChildReport report{getpid(), local_port(probed)};
    if (write(report_write, &report, sizeof report) != sizeof report) {
        _exit(1);
    }
    close(report_write);
    char byte = 0;
    while (read(control_read, &byte, 1) > 0) {
    }
    _exit(0);
}

std::size_t table_rows() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::size_t rows = 0;
    while (std::getline(table, line)) {
        ++rows;
    }
    return rows > 0 ? rows - 1 : 0;
}

// The process ids under /proc, in the order the directory lists them.
std::vector<pid_t> proc_order() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        }
    }
    closedir(proc);
    return pids;
}

std::size_t descriptor_count(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    std::size_t count = 0;
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] == '.' ? 0 : 1;
    }
    closedir(dir);
    return count;
}

// Runs `ss -tanp` with its output thrown away; returns the wall time in ms, or a negative
// value when it could not be run.
double time_ss() {
    const double start = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execlp("ss", "ss", "-tanp", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return now_ms() - start;
}

struct Figures {
    double ours{0};
    double plain{0};
};

void print_row(const char* what, const Figures& figures) {
    std::printf("%-44s %10.3f %10.3f %8.2fx\n", what, figures.ours, figures.plain,
                figures.plain / figures.ours);
}

// Runs `ours` and `plain` REPETITIONS times each, alternating which goes first so that neither
// gains from the other's warm caches; returns the two medians.
template <typename Ours, typename Plain>
Figures time_alternately(const Ours& ours, const Plain& plain) {
    std::vector<double> ours_ms;
    std::vector<double> plain_ms;
    for (int i = 0; i < REPETITIONS; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool run_ours = (turn == 0) == (i % 2 == 0);
            const double start = now_ms();
            if (run_ours) {
                ours();
            } else {
                plain();
            }
            (run_ours ? ours_ms : plain_ms).push_back(now_ms() - start);
        }
    }
    return {median(ours_ms), median(plain_ms)};
}

// Times one whole lookup for `holder` with both versions, after checking that both name the
// right process.
bool time_lookup(const Holder& holder, Figures& figures) {
    const std::uint32_t address = htonl(INADDR_LOOPBACK);
    procfs::SocketOwner ours;
    procfs::SocketOwner plain;
    if (procfs::find_socket_owner(procfs::PROC_ROOT, conntrack::PROTO_TCP, address, holder.port,
                                  ours) != 1 ||
        plain_find_socket_owner(procfs::PROC_ROOT, conntrack::PROTO_TCP, address, holder.port,
                                plain) != 1 ||
        ours.pid != holder.pid || plain.pid != holder.pid ||
        std::strcmp(ours.name.data(), plain.name.data()) != 0) {
        std::fprintf(stderr, "lookup for pid %d gave pid %d (plain: %d)\n", holder.pid, ours.pid,
                     plain.pid);
        return false;
    }
    figures = time_alternately(
        [&] {
            (void)procfs::find_socket_owner(procfs::PROC_ROOT, conntrack::PROTO_TCP, address,
                                            holder.port, ours);
        },
        [&] {
            (void)plain_find_socket_owner(procfs::PROC_ROOT, conntrack::PROTO_TCP, address,
                                          holder.port, plain);
        });
    return true;
}

// Times a table search that reads every row (no row is for 127.0.0.2).
Figures time_table() {
    const std::uint32_t absent = htonl(INADDR_LOOPBACK + 1);
    std::uint64_t inode = 0;
    return time_alternately(
        [&] {
            (void)procfs::find_socket_inode(procfs::PROC_ROOT, conntrack::PROTO_TCP, absent, 9,
                                            inode);
        },
        [&] {
            (void)plain_find_socket_inode(procfs::PROC_ROOT, conntrack::PROTO_TCP, absent, 9,
                                          inode);
        });
}

// Everything measured once the host is loaded; false when a check fails.
bool measure(const std::vector<ChildReport>& children) {
    const std::vector<pid_t> order = proc_order();
    std::vector<Holder> holders;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto child = std::find_if(children.begin(), children.end(),
                                        [&](const ChildReport& c) { return c.pid == order[i]; });
        if (child != children.end()) {
            holders.push_back({child->pid, child->port, i + 1});
        }
    }
    if (holders.size() != children.size()) {
        std::fprintf(stderr, "only %zu of %zu children listed in /proc\n", holders.size(),
                     children.size());
        return false;
    }
    std::size_t child_descriptors = 0;
    for (const ChildReport& child : children) {
        child_descriptors += descriptor_count(child.pid);
    }
    const Holder& last = holders.back();
    // The child nearest the middle of the whole /proc listing.
    const Holder& middle =
        *std::min_element(holders.begin(), holders.end(), [&](const Holder& a, const Holder& b) {
            const auto mid = static_cast<long>(order.size() / 2);
            return std::labs(static_cast<long>(a.position) - mid) <
                   std::labs(static_cast<long>(b.position) - mid);
        });
    std::printf(
        "host: %zu processes in /proc, %d children holding %zu descriptors, %zu rows in "
        "/proc/net/tcp\n",
        order.size(), CHILDREN, child_descriptors, table_rows());
    std::printf("last holder: process %zu of %zu in /proc order; median holder: process %zu\n",
                last.position, order.size(), middle.position);
    std::printf("median of %d runs, ms:\n", REPETITIONS);
    std::printf("%-44s %10s %10s %9s\n", "", "this", "plain", "speed-up");

    Figures figures;
    if (!time_lookup(last, figures)) {
        return false;
    }
    print_row("whole lookup, socket of last process", figures);
    if (!time_lookup(middle, figures)) {
        return false;
    }
    print_row("whole lookup, socket of median process", figures);
    const std::string table_label = "socket table only, " + std::to_string(table_rows()) + " rows";
    print_row(table_label.c_str(), time_table());

    std::vector<double> ss_ms;
    ss_ms.reserve(SS_REPETITIONS);
    for (int i = 0; i < SS_REPETITIONS; ++i) {
        ss_ms.push_back(time_ss());
    }
    if (*std::min_element(ss_ms.begin(), ss_ms.end()) < 0) {
        std::printf("ss -tanp: could not be run\n");
    } else {
        std::printf("%-44s %10.3f   (median of %d runs)\n", "ss -tanp", median(ss_ms),
                    SS_REPETITIONS);
    }
    return true;
}

int run() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures and error reports stay in order
    alarm(WATCHDOG_SECONDS);  // the default action ends us; the children follow by PDEATHSIG
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 1;
    }
    if (!bring_loopback_up()) {
        std::perror("bringing lo up");
        return 1;
    }
    std::array<int, 2> control{};
    std::array<int, 2> reports{};
    if (pipe2(control.data(), O_CLOEXEC) != 0 || pipe2(reports.data(), O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    const pid_t parent = getpid();
    std::vector<pid_t> started;
    for (int i = 0; i < CHILDREN; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(control[1]);
            close(reports[0]);
            run_child(parent, control[0], reports[1]);
        }
        if (pid < 0) {
            std::perror("fork");
            break;
        }
        started.push_back(pid);
    }
    close(control[0]);
    close(reports[1]);

    std::vector<ChildReport> children;
    ChildReport report;
    while (children.size() < started.size() &&
           read(reports[0], &report, sizeof report) == sizeof report) {
        children.push_back(report);
    }
    close(reports[0]);

    // Listeners of our own make up the table to an even number of rows.
    std::vector<int> padding;
    bool ok = children.size() == static_cast<std::size_t>(CHILDREN);
    for (std::size_t rows = table_rows(); ok && rows < TABLE_ROWS; ++rows) {
        padding.push_back(open_listener());
        ok = padding.back() >= 0;
    }
    if (!ok) {
        std::fprintf(stderr, "setting up the loaded host failed (%zu of %d children ready)\n",
                     children.size(), CHILDREN);
    }
    ok = ok && measure(children);

    for (const int fd : padding) {
        close(fd);
    }
    close(control[1]);  // every child sees the end of the pipe and exits
    for (const pid_t pid : started) {
        waitpid(pid, nullptr, 0);
    }
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace flowscribe::bench

int main() {
    return flowscribe::bench::run();
}
