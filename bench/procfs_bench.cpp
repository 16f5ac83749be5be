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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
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

#include "clock/monotonic_clock.hpp"
#include "conntrack/wire.hpp"
#include "netlink/wire.hpp"
#include "owner/attribution.hpp"
#include "owner/diag/exact_lookup.hpp"
#include "owner/endpoint_lookup.hpp"
#include "owner/owner.hpp"
#include "owner/table/table_read.hpp"
#include "plain_lookup.hpp"
#include "timing.hpp"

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
    std::uint16_t port{0};         // local port of its probed client socket
    std::uint16_t server_port{0};  // the port that socket is connected to, the child's listener
};

struct Holder {
    pid_t pid{0};
    std::uint16_t port{0};
    std::size_t position{0};  // 1-based place among the processes in /proc order
    std::uint16_t server_port{0};
};

// Exact lookups are timed in batches of this many, table reads one at a time.
constexpr int EXACT_BATCH = 1000;

using flowscribe::bench::median;
using flowscribe::bench::now_ms;

// The daemon's owner record, under the real /proc.
owner::OwnerState& owners() {
    static owner::OwnerState* const state = [] {
        auto* made = new owner::OwnerState;  // lives as long as the run
        owner::open_owner_state(*made, owner::PROC_ROOT, owner::RowSource::KERNEL_DUMP);
        return made;
    }();
    return *state;
}

// The owner of `ends` as the daemon looks it up, in a batch of its own: each lookup reads the
// tables afresh where it needs them.
int endpoint_owner(const owner::FlowEnds& ends, owner::SocketOwner& owner) {
    owner::start_owner_batch(owners(), flowscribe::clock::monotonic_ns());
    return owner::find_socket_owner(owners(), netlink::PROTO_TCP, ends, owner::Side::DESTINATION,
                                    INT64_MAX, owner::Reach::FULL,
                                    owner) == owner::EndpointAnswer::NAMED
               ? 1
               : 0;
}

// The local end `address`:`port` alone, as a lookup by the socket table sees it.
owner::FlowEnds local_end(std::uint32_t address, std::uint16_t port) {
    return {.local_addr = address, .local_port = port};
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
    const ChildReport report{getpid(), local_port(probed), ntohs(server.sin_port)};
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
    owner::SocketOwner ours;
    owner::SocketOwner plain;
    if (endpoint_owner(local_end(address, holder.port), ours) != 1 ||
        plain_find_socket_owner(owner::PROC_ROOT, netlink::PROTO_TCP, address, holder.port,
                                plain) != 1 ||
        ours.pid != holder.pid || plain.pid != holder.pid ||
        std::strcmp(ours.name.data(), plain.name.data()) != 0) {
        std::fprintf(stderr, "lookup for pid %d gave pid %d (plain: %d)\n", holder.pid, ours.pid,
                     plain.pid);
        return false;
    }
    figures =
        time_alternately([&] { (void)endpoint_owner(local_end(address, holder.port), ours); },
                         [&] {
                             (void)plain_find_socket_owner(owner::PROC_ROOT, netlink::PROTO_TCP,
                                                           address, holder.port, plain);
                         });
    return true;
}

// Times a table search that reads every row (no row is for 127.0.0.2).
Figures time_table() {
    const std::uint32_t absent = htonl(INADDR_LOOPBACK + 1);
    std::uint64_t inode = 0;
    return time_alternately(
        [&] {
            (void)owner::find_socket_inode(owner::PROC_ROOT, netlink::PROTO_TCP, absent, 9,
                                           flowscribe::clock::Deadline{}, inode);
        },
        [&] {
            (void)plain_find_socket_inode(owner::PROC_ROOT, netlink::PROTO_TCP, absent, 9, inode);
        });
}

// The flow of the holder's probed client socket, from the client's end or the server's.
owner::FlowEnds holder_flow(const Holder& holder, bool server_end) {
    const std::uint32_t address = htonl(INADDR_LOOPBACK);
    const std::uint16_t near = server_end ? holder.server_port : holder.port;
    const std::uint16_t far = server_end ? holder.port : holder.server_port;
    return {.local_addr = address, .local_port = near, .remote_addr = address, .remote_port = far};
}

void print_lookup_row(const char* what, const Figures& us) {
    std::printf("%-44s %10.1f %10.2f %8.0fx\n", what, us.plain, us.ours, us.plain / us.ours);
}

// The socket of `ends` as the daemon chooses it, keeping up with its events.
bool flow_socket_inode(std::uint8_t protocol, const owner::FlowEnds& ends, std::uint64_t& inode) {
    owner::FlowSocket socket;
    owner::start_owner_batch(owners(), flowscribe::clock::monotonic_ns());
    if (owner::find_flow_socket(owners(), protocol, ends, owner::Side::SOURCE, owner::Reach::FULL,
                                socket) != owner::SocketLookup::FOUND) {
        return false;
    }
    inode = socket.inode;
    return true;
}

// Microseconds per lookup of `ends`: the table read (as `plain`) and the exact lookup with its
// fall-back (as `ours`), after checking that the exact lookup finds the socket with
// `expected_inode` (0: finds none), answered by the kernel or not as `exact_answers` says.
bool time_socket_lookup(std::uint8_t protocol, const owner::FlowEnds& ends,
                        std::uint64_t expected_inode, bool exact_answers, Figures& us) {
    std::uint64_t table_inode = 0;
    std::uint64_t exact_inode = 0;
    const bool table_found =
        owner::find_socket_inode(owner::PROC_ROOT, protocol, ends.local_addr, ends.local_port,
                                 flowscribe::clock::Deadline{}, table_inode);
    const bool exact_found = flow_socket_inode(protocol, ends, exact_inode);
    const owner::DiagReply reply = owner::query_flow_socket(owners().lookup, protocol, ends);
    const bool answered = reply.status == owner::DiagStatus::FOUND &&
                          owner::exact_answer_holds(protocol, ends, reply.socket);
    if (exact_found != (expected_inode != 0) || (exact_found && exact_inode != expected_inode) ||
        answered != exact_answers) {
        std::fprintf(stderr, "exact lookup gave %llu (found %d, answered by the kernel %d)\n",
                     static_cast<unsigned long long>(exact_inode), exact_found, answered);
        return false;
    }
    (void)table_found;
    const int batch = exact_answers ? EXACT_BATCH : 1;
    const Figures ms = time_alternately(
        [&] {
            for (int i = 0; i < batch; ++i) {
                (void)flow_socket_inode(protocol, ends, exact_inode);
            }
        },
        [&] {
            (void)owner::find_socket_inode(owner::PROC_ROOT, protocol, ends.local_addr,
                                           ends.local_port, flowscribe::clock::Deadline{},
                                           table_inode);
        });
    us = {ms.ours * 1e3 / batch, ms.plain * 1e3};
    return true;
}

// The socket lookup alone, before and after, for flows of every kind the host has.
bool measure_socket_lookups(const Holder& holder, std::uint64_t accepted_inode, int udp_bound,
                            int udp_wildcard) {
    std::printf("\nsocket lookup alone, us per lookup, median of %d runs:\n", REPETITIONS);
    std::printf("%-44s %10s %10s %9s\n", "", "table", "exact", "speed-up");
    const std::uint32_t loopback_address = htonl(INADDR_LOOPBACK);
    const owner::FlowEnds client = holder_flow(holder, false);
    std::uint64_t client_inode = 0;
    if (!owner::find_socket_inode(owner::PROC_ROOT, netlink::PROTO_TCP, client.local_addr,
                                  client.local_port, flowscribe::clock::Deadline{}, client_inode)) {
        return false;
    }
    struct stat status {};
    fstat(udp_bound, &status);
    const owner::FlowEnds bound{.local_addr = loopback_address,
                                .local_port = local_port(udp_bound),
                                .remote_addr = loopback_address,
                                .remote_port = 9};
    owner::FlowEnds wildcard = bound;
    wildcard.local_port = local_port(udp_wildcard);
    // The client's socket is still there, but this flow's is not: the table names the client.
    owner::FlowEnds gone = client;
    gone.remote_port = 9;
    struct Case {
        const char* what;
        std::uint8_t protocol;
        owner::FlowEnds ends;
        std::uint64_t inode;
        bool exact_answers;
    };
    const std::array<Case, 5> cases = {{
        {"TCP client, kernel answers", netlink::PROTO_TCP, client, client_inode, true},
        {"TCP accepted, kernel answers", netlink::PROTO_TCP, holder_flow(holder, true),
         accepted_inode, true},
        {"UDP bound to 127.0.0.1, kernel answers", netlink::PROTO_UDP, bound, status.st_ino, true},
        {"UDP bound to wildcard, falls back", netlink::PROTO_UDP, wildcard, 0, false},
        {"TCP flow gone, falls back", netlink::PROTO_TCP, gone, client_inode, false},
    }};
    for (const Case& c : cases) {
        Figures us;
        if (!time_socket_lookup(c.protocol, c.ends, c.inode, c.exact_answers, us)) {
            std::fprintf(stderr, "%s: the lookups disagree\n", c.what);
            return false;
        }
        print_lookup_row(c.what, us);
    }

    // The same exact lookup with a new socket for each, as a plain program would do it.
    std::uint64_t inode = 0;
    const Figures ms = time_alternately(
        [&] {
            for (int i = 0; i < EXACT_BATCH; ++i) {
                (void)flow_socket_inode(netlink::PROTO_TCP, client, inode);
            }
        },
        [&] {
            for (int i = 0; i < EXACT_BATCH; ++i) {
                (void)plain_find_flow_socket_inode(owner::PROC_ROOT, netlink::PROTO_TCP, client,
                                                   inode);
            }
        });
    std::printf("%-44s %10.2f %10.2f %8.2fx  (table column: plain, a new socket each)\n",
                "TCP client, exact lookup: plain and this", ms.plain * 1e3 / EXACT_BATCH,
                ms.ours * 1e3 / EXACT_BATCH, ms.plain / ms.ours);
    return true;
}

// The table read and the exact lookup on a namespace that holds one connection, before the
// host is loaded.
void measure_idle() {
    const int server = open_listener();
    const sockaddr_in to = loopback(local_port(server));
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || client < 0 ||
        connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "idle set-up failed\n");
        return;
    }
    const std::uint32_t address = htonl(INADDR_LOOPBACK);
    const owner::FlowEnds ends{.local_addr = address,
                               .local_port = local_port(client),
                               .remote_addr = address,
                               .remote_port = local_port(server)};
    struct stat status {};
    fstat(client, &status);
    Figures us;
    std::printf("idle namespace, %zu rows in /proc/net/tcp, us per lookup:\n", table_rows());
    std::printf("%-44s %10s %10s %9s\n", "", "table", "exact", "speed-up");
    if (time_socket_lookup(netlink::PROTO_TCP, ends, status.st_ino, true, us)) {
        print_lookup_row("TCP client, kernel answers", us);
    }
    std::printf("\n");
    close(client);
    close(server);
}

// Everything measured once the host is loaded; false when a check fails.
bool measure(const std::vector<ChildReport>& children, int udp_bound, int udp_wildcard) {
    const std::vector<pid_t> order = proc_order();
    std::vector<Holder> holders;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto child = std::find_if(children.begin(), children.end(),
                                        [&](const ChildReport& c) { return c.pid == order[i]; });
        if (child != children.end()) {
            holders.push_back({child->pid, child->port, i + 1, child->server_port});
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

    // The accepted end of the last holder's probed connection, held by the same child.
    std::uint64_t accepted_inode = 0;
    owner::SocketOwner exact_owner;
    if (!flow_socket_inode(netlink::PROTO_TCP, holder_flow(last, true), accepted_inode) ||
        endpoint_owner(holder_flow(last, true), exact_owner) != 1 || exact_owner.pid != last.pid) {
        std::fprintf(stderr, "exact lookup of the accepted end failed\n");
        return false;
    }
    owner::SocketOwner table_owner;
    const Figures whole = time_alternately(
        [&] { (void)endpoint_owner(holder_flow(last, false), exact_owner); },
        [&] {
            (void)endpoint_owner(local_end(holder_flow(last, false).local_addr, last.port),
                                 table_owner);
        });
    std::printf("%-44s %10.3f %10.3f %8.2fx  (this: exact lookup; plain: table read)\n",
                "whole lookup by exact lookup, last process", whole.ours, whole.plain,
                whole.plain / whole.ours);
    if (!measure_socket_lookups(last, accepted_inode, udp_bound, udp_wildcard)) {
        return false;
    }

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
    measure_idle();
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
    // Two UDP sockets of the parent's: one bound to 127.0.0.1, one to the wildcard address.
    const int udp_bound = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int udp_wildcard = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in bound_address = loopback(0);
    sockaddr_in wildcard_address = loopback(0);
    wildcard_address.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = ok &&
         bind(udp_bound, reinterpret_cast<const sockaddr*>(&bound_address), sizeof bound_address) ==
             0 &&
         bind(udp_wildcard, reinterpret_cast<const sockaddr*>(&wildcard_address),
              sizeof wildcard_address) == 0;
    ok = ok && measure(children, udp_bound, udp_wildcard);
    close(udp_bound);
    close(udp_wildcard);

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
