// Times the indexed process lookup against the plain scan, per lookup, on the host as it is and
// on a loaded host (a few hundred child processes holding tens of descriptors each): a hit, a
// socket no process holds, a new socket of a process that made one before, the first socket of
// a process just started; and prints the resident memory as the index fills. Must run as root
// (it raises its descriptor limit to the hard limit); it stops and reaps its children by itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <functional>
#include <string>
#include <vector>

#include "owner/proc/holder_search.hpp"
#include "owner/proc/socket_index.hpp"
#include "owner/proc/socket_owner.hpp"
#include "plain_lookup.hpp"
#include "timing.hpp"

namespace flowscribe::bench {
namespace {

constexpr int CHILDREN = 300;
constexpr int PIPES_PER_CHILD = 8;
constexpr int PAIRS_PER_CHILD = 16;  // 32 sockets each
constexpr int CLIENT_PAIRS = 12;     // the client holds a few dozen descriptors
constexpr int FILLERS = 6;           // with 4000 pairs each, enough sockets to fill the index
constexpr int PAIRS_PER_FILLER = 4000;
constexpr int HIT_REPETITIONS = 2001;
constexpr int SCAN_REPETITIONS = 21;
constexpr unsigned WATCHDOG_SECONDS = 900;
constexpr std::uint64_t UNHELD_INODE = 1ULL << 62U;

using flowscribe::bench::median;
using flowscribe::bench::now_us;

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// The program's zero-initialised static storage, the index's slots among it, as the linker
// marks it.
extern "C" char __bss_start[];  // NOLINT(readability-identifier-naming)
extern "C" char _end[];         // NOLINT(readability-identifier-naming)

// Resident and reserved KiB of the program's zeroed static storage, where the index lives.
std::pair<long, long> static_storage_kib() {
    const long page = sysconf(_SC_PAGESIZE);
    const auto first = reinterpret_cast<std::uintptr_t>(__bss_start) /
                       static_cast<std::uintptr_t>(page) * static_cast<std::uintptr_t>(page);
    const auto last = reinterpret_cast<std::uintptr_t>(_end);
    const std::size_t pages =
        (last - first + static_cast<std::uintptr_t>(page) - 1) / static_cast<std::uintptr_t>(page);
    std::vector<unsigned char> resident(pages);
    if (mincore(reinterpret_cast<void*>(first), last - first, resident.data()) != 0) {
        return {-1, -1};
    }
    const long count = std::count_if(resident.begin(), resident.end(),
                                     [](unsigned char flags) { return (flags & 1U) != 0; });
    return {count * page / 1024, static_cast<long>(pages) * page / 1024};
}

void print_memory(const char* when) {
    const auto [resident, reserved] = static_storage_kib();
    std::printf("  memory %s: static storage %ld of %ld KiB resident; whole bench %ld KiB\n", when,
                resident, reserved, resident_kib());
}

std::uint64_t inode_of(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Processes and descriptors under /proc.
std::pair<std::size_t, std::size_t> host_size() {
    std::size_t processes = 0;
    std::size_t descriptors = 0;
    DIR* proc = opendir("/proc");
    if (proc != nullptr) {
        while (const dirent* entry = readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
                continue;
            }
            ++processes;
            const std::string path = std::string("/proc/") + entry->d_name + "/fd";
            DIR* fds = opendir(path.c_str());
            while (fds != nullptr) {
                const dirent* fd = readdir(fds);
                if (fd == nullptr) {
                    break;
                }
                descriptors += fd->d_name[0] == '.' ? 0 : 1;
            }
            if (fds != nullptr) {
                closedir(fds);
            }
        }
        closedir(proc);
    }
    return {processes, descriptors};
}

// In a child just forked: closes every descriptor above standard error but `first` and
// `second`, so that no child keeps another child's pipe open and its end unseen.
void keep_only(int first, int second) {
    const auto low = static_cast<unsigned>(std::min(first, second));
    const auto high = static_cast<unsigned>(std::max(first, second));
    close_range(3, low - 1, 0);
    close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
}

// A child that holds pipes and `pairs` socket pairs until the parent closes `control` (or
// dies).
[[noreturn]] void hold_and_wait(pid_t parent, int control_read, int report_write, int pipes,
                                int pairs) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
    std::array<int, 2> ends{};
    for (int i = 0; i < pipes; ++i) {
        if (pipe(ends.data()) != 0) {
            _exit(1);
        }
    }
    for (int i = 0; i < pairs; ++i) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
            _exit(1);
        }
    }
    const pid_t self = getpid();
    if (write(report_write, &self, sizeof self) != sizeof self) {
        _exit(1);
    }
    close(report_write);
    char byte = 0;
    while (read(control_read, &byte, 1) > 0) {
    }
    _exit(0);
}

// What the client answers: a socket's inode and the process holding it.
struct Answer {
    std::uint64_t inode{0};
    pid_t pid{0};
};

constexpr char NEW_SOCKET = 's';
constexpr char NEW_PROCESS = 'p';

// Starts a process that opens one socket, answers on `answer_write` and lives until
// `release` (its write end kept by the caller) closes. Returns the write end, or -1.
int start_newcomer(int answer_write) {
    std::array<int, 2> release{};
    if (pipe(release.data()) != 0) {
        return -1;
    }
    const pid_t client = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        keep_only(release[0], answer_write);
        if (getppid() != client) {
            _exit(1);
        }
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const Answer answer{inode_of(fd), getpid()};
        char byte = 0;
        if (write(answer_write, &answer, sizeof answer) == sizeof answer) {
            (void)read(release[0], &byte, 1);
        }
        _exit(0);
    }
    close(release[0]);
    if (pid < 0) {
        close(release[1]);
        return -1;
    }
    return release[1];
}

// A long-lived process with a few dozen descriptors. For NEW_SOCKET it opens a new socket,
// closing the one before, as a client making one connection after another does, and answers
// with it. For NEW_PROCESS it ends the process it started last and starts another, which
// opens a socket and answers itself. It ends, with what it started, when its command pipe
// closes. It is a process of its own so that the processes it starts share no memory with the
// bench, whose index pages would otherwise be copied on the first write after every fork.
[[noreturn]] void run_client(pid_t parent, int command_read, int answer_write) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
    std::array<int, 2> ends{};
    for (int i = 0; i < CLIENT_PAIRS; ++i) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
            _exit(1);
        }
    }
    int current = -1;
    int newcomer = -1;
    char command = 0;
    while (read(command_read, &command, 1) == 1) {
        if (newcomer >= 0) {
            close(newcomer);
            wait(nullptr);
            newcomer = -1;
        }
        if (command == NEW_PROCESS) {
            newcomer = start_newcomer(answer_write);
            if (newcomer < 0) {
                _exit(1);
            }
            continue;
        }
        if (current >= 0) {
            close(current);
        }
        current = socket(AF_INET, SOCK_DGRAM, 0);
        const Answer answer{inode_of(current), getpid()};
        if (write(answer_write, &answer, sizeof answer) != sizeof answer) {
            _exit(1);
        }
    }
    if (newcomer >= 0) {
        close(newcomer);
        wait(nullptr);
    }
    _exit(0);
}

struct Client {
    pid_t pid{0};
    int command{-1};
    int answer{-1};
};

bool start_client(Client& client) {
    std::array<int, 2> command{};
    std::array<int, 2> answer{};
    if (pipe2(command.data(), O_CLOEXEC) != 0 || pipe2(answer.data(), O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t parent = getpid();
    client.pid = fork();
    if (client.pid == 0) {
        keep_only(command[0], answer[1]);
        run_client(parent, command[0], answer[1]);
    }
    close(command[0]);
    close(answer[1]);
    client.command = command[1];
    client.answer = answer[0];
    return client.pid > 0;
}

// What the client answers to `command`; a zero inode when it does not answer.
Answer ask_client(const Client& client, char command) {
    Answer answer;
    if (write(client.command, &command, 1) != 1 ||
        read(client.answer, &answer, sizeof answer) != sizeof answer) {
        return Answer{};
    }
    return answer;
}

std::uint64_t new_client_socket(const Client& client) {
    return ask_client(client, NEW_SOCKET).inode;
}

void stop_client(const Client& client) {
    close(client.command);
    close(client.answer);
    waitpid(client.pid, nullptr, 0);
}

// The lookups compared; both name the process holding `inode`, 0 when none does.
// The search the daemon keeps, in zeroed static storage as the daemon keeps it.
owner::HolderSearch holder_search;

pid_t indexed(std::uint64_t inode) {
    owner::SocketOwner owner;
    return owner::find_process_by_socket_inode(owner::PROC_ROOT, holder_search, inode, owner) == 1
               ? owner.pid
               : 0;
}

pid_t plain(std::uint64_t inode) {
    owner::SocketOwner owner;
    return plain_find_process_by_socket_inode(owner::PROC_ROOT, inode, owner) == 1 ? owner.pid : 0;
}

using Lookup = pid_t (*)(std::uint64_t);

// The median time of `repetitions` lookups of what `prepare` gives (not timed); every lookup
// must name `expected`. A negative result tells that one did not.
double time_lookups(int repetitions, Lookup lookup, const std::function<std::uint64_t()>& prepare,
                    pid_t expected, const std::function<pid_t()>& expected_now = nullptr) {
    std::vector<double> samples;
    for (int i = 0; i < repetitions; ++i) {
        const std::uint64_t inode = prepare();
        const pid_t want = expected_now ? expected_now() : expected;
        const double start = now_us();
        const pid_t got = lookup(inode);
        samples.push_back(now_us() - start);
        if (got != want) {
            std::fprintf(stderr, "lookup of %llu gave pid %d, not %d\n",
                         static_cast<unsigned long long>(inode), got, want);
            return -1;
        }
    }
    return median(samples);
}

void print_pair(const char* what, double with_index, double without) {
    std::printf("  %-58s %11.1f %11.1f %9.1fx\n", what, with_index, without, without / with_index);
}

// Starts `count` children holding `pipes` pipes and `pairs` socket pairs each, until `control`
// closes; waits until all are ready. Their pids are added to `started`.
bool start_holders(const std::array<int, 2>& control, int count, int pipes, int pairs,
                   std::vector<pid_t>& started) {
    std::array<int, 2> reports{};
    if (pipe2(reports.data(), O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t parent = getpid();
    int forked = 0;
    for (; forked < count; ++forked) {
        const pid_t pid = fork();
        if (pid == 0) {
            keep_only(control[0], reports[1]);
            hold_and_wait(parent, control[0], reports[1], pipes, pairs);
        }
        if (pid < 0) {
            break;
        }
        started.push_back(pid);
    }
    close(reports[1]);
    pid_t ready = 0;
    int ready_count = 0;
    while (ready_count < forked && read(reports[0], &ready, sizeof ready) == sizeof ready) {
        ++ready_count;
    }
    close(reports[0]);
    return ready_count == count;
}

// Every figure for the host as it now is; false when a lookup named the wrong process.
bool measure(const char* label, const Client& client) {
    const auto [processes, descriptors] = host_size();
    std::printf("%s: %zu processes holding %zu descriptors\n", label, processes, descriptors);
    std::printf("  %-58s %11s %11s %10s\n", "median per lookup, us", "indexed", "plain scan",
                "plain/idx");

    // A socket of the last process listed, entered by the first indexed lookup.
    const std::uint64_t entered = new_client_socket(client);
    const auto same = [&] { return entered; };
    (void)indexed(entered);
    const double hit = time_lookups(HIT_REPETITIONS, indexed, same, client.pid);
    const double scan_to_it = time_lookups(SCAN_REPETITIONS, plain, same, client.pid);
    print_pair("a socket found before (hit; plain: scan to the last process)", hit, scan_to_it);

    const auto unheld = [] { return UNHELD_INODE; };
    const double miss = time_lookups(SCAN_REPETITIONS, indexed, unheld, 0);
    const double whole = time_lookups(SCAN_REPETITIONS, plain, unheld, 0);
    print_pair("a socket no process holds (one whole scan each)", miss, whole);

    // The client owned the last socket found, so its descriptors are read first.
    const auto fresh = [&] { return new_client_socket(client); };
    (void)indexed(new_client_socket(client));
    const double recent = time_lookups(SCAN_REPETITIONS * 10, indexed, fresh, client.pid);
    const double recent_plain = time_lookups(SCAN_REPETITIONS, plain, fresh, client.pid);
    print_pair("a new socket of the process that owned the last one", recent, recent_plain);

    // A process started by the client just before each lookup.
    pid_t newcomer = 0;
    const auto newcomer_socket = [&] {
        const Answer answer = ask_client(client, NEW_PROCESS);
        newcomer = answer.pid;
        return answer.inode;
    };
    const auto newcomer_pid = [&] { return newcomer; };
    const double started =
        time_lookups(SCAN_REPETITIONS, indexed, newcomer_socket, 0, newcomer_pid);
    const double started_plain =
        time_lookups(SCAN_REPETITIONS, plain, newcomer_socket, 0, newcomer_pid);
    print_pair("the first socket of a process just started", started, started_plain);
    print_memory("after these lookups");
    return hit > 0 && scan_to_it > 0 && miss >= 0 && whole >= 0 && recent > 0 && recent_plain > 0 &&
           started > 0 && started_plain > 0;
}

int run() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    alarm(WATCHDOG_SECONDS);  // the default action ends us; the children follow by PDEATHSIG
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    if (files.rlim_max < 2 * PAIRS_PER_FILLER + 64 || setrlimit(RLIMIT_NOFILE, &files) != 0) {
        std::perror("setrlimit(RLIMIT_NOFILE)");
        return 1;
    }
    std::printf(
        "index: %zu slots of %zu bytes, %zu KiB reserved (zeroed static storage), "
        "up to %zu sockets\n",
        owner::SOCKET_INDEX_SLOTS, sizeof(owner::IndexSlot),
        owner::SOCKET_INDEX_SLOTS * sizeof(owner::IndexSlot) / 1024,
        owner::SOCKET_INDEX_SLOTS / 4 * 3);
    print_memory("before any lookup");

    Client client;
    if (!start_client(client)) {
        std::perror("starting the client");
        return 1;
    }
    bool ok = measure("idle host", client);
    stop_client(client);

    std::array<int, 2> control{};
    if (pipe2(control.data(), O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    std::vector<pid_t> started;
    ok = ok && start_holders(control, CHILDREN, PIPES_PER_CHILD, PAIRS_PER_CHILD, started);
    ok = ok && start_client(client);
    ok = ok && measure("loaded host", client);

    // Processes holding sockets enough to fill the index, then one whole scan to enter them.
    ok = ok && start_holders(control, FILLERS, 0, PAIRS_PER_FILLER, started);
    if (ok) {
        const auto [processes, descriptors] = host_size();
        const double start = now_us();
        const pid_t none = indexed(UNHELD_INODE);
        const double fill_us = now_us() - start;
        std::printf(
            "index filled: %zu processes holding %zu descriptors; the scan that filled "
            "it took %.1f ms (found %d)\n",
            processes, descriptors, fill_us / 1000, none);
        print_memory("with the index full");
        const std::uint64_t entered = new_client_socket(client);
        (void)indexed(entered);
        const auto same = [&] { return entered; };
        std::printf("  %-58s %11.1f\n", "a socket found before (hit), index full, us",
                    time_lookups(HIT_REPETITIONS, indexed, same, client.pid));
    }
    stop_client(client);
    close(control[0]);
    close(control[1]);  // every holder sees the end of the pipe and exits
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
