// The traffic generators' shared pieces (traffic.hpp).
#include "traffic.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "timing.hpp"

namespace flowscribe::bench {

namespace {

// Tags a listening socket in the server's epoll data, beside its descriptor.
constexpr std::uint64_t LISTENER_TAG = std::uint64_t{1} << 32U;

}  // namespace

// The port is given in host byte order and turned to network order here, so callers can do plain
// arithmetic on it first.
sockaddr_in ipv4_address(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// The cumulative count due from one thread since the start, not the count for one slice.
// Differences of rounded-down boundaries make the shares add up to the rounded-down total: at rate
// 1000 after 10 ms, three threads owe 3, 3 and 4. A single share can dip as time passes: with
// three threads the last owes 1 at a total of 1.0 but 0 at 1.5.
std::uint64_t owed(const Share& share, std::int64_t elapsed_ns) {
    const double all = share.rate * static_cast<double>(elapsed_ns) / 1e9;
    const auto part = [&](std::size_t i) {
        return static_cast<std::uint64_t>(all * static_cast<double>(i) /
                                          static_cast<double>(share.count));
    };
    return part(share.index + 1) - part(share.index);
}

void append_flow_record(std::string& out, std::int64_t when, const char* protocol,
                        const sockaddr_in& src, const sockaddr_in& dst, int pid, const char* name) {
    std::array<char, INET_ADDRSTRLEN> src_text{};
    std::array<char, INET_ADDRSTRLEN> dst_text{};
    inet_ntop(AF_INET, &src.sin_addr, src_text.data(), src_text.size());
    inet_ntop(AF_INET, &dst.sin_addr, dst_text.data(), dst_text.size());
    std::array<char, 160> line{};
    const int length =
        std::snprintf(line.data(), line.size(), "%lld %s %s %u %s %u %d %s\n",
                      static_cast<long long>(when), protocol, src_text.data(), ntohs(src.sin_port),
                      dst_text.data(), ntohs(dst.sin_port), pid, name);
    if (length > 0) {
        // snprintf returns the length the whole line would need, so the minimum keeps the append
        // within the 159 characters that fit before the terminator.
        out.append(line.data(), std::min(static_cast<std::size_t>(length), line.size() - 1));
    }
}

bool save_flow_records(const char* path, const std::string& records) {
    // O_APPEND adds to records already in the file; empty records still create it and count as
    // success.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < records.size()) {
        // A write may take only part of the data, so the loop resumes at the first unwritten byte.
        const ssize_t n = write(fd, records.data() + done, records.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0;
}

void account(Tally& tally, std::uint64_t sent, std::uint64_t errors, const std::string& records) {
    tally.sent += sent;
    tally.errors += errors;
    const std::int64_t now = now_ns();
    std::int64_t seen = tally.finished.load();
    // Keeps the latest finish time over all threads. A failed exchange reloads seen, so the loop
    // ends once this time is stored or another thread has stored one at least as late.
    while (seen < now && !tally.finished.compare_exchange_weak(seen, now)) {
    }
    // The string, unlike the counters, needs a lock; each client gathers its records locally and
    // takes the lock once, at its end.
    const std::lock_guard<std::mutex> hold(tally.records_lock);
    tally.records += records;
}

void print_tally(const Tally& tally, std::int64_t start, int server) {
    // Runs from the common start to the last thread's finish, so the printed rate is that of all
    // threads together.
    const double seconds = static_cast<double>(tally.finished.load() - start) / 1e9;
    std::printf("sent=%llu errors=%llu seconds=%.3f rate=%.0f pid=%d",
                static_cast<unsigned long long>(tally.sent.load()),
                static_cast<unsigned long long>(tally.errors.load()), seconds,
                static_cast<double>(tally.sent.load()) / seconds, getpid());
    if (server != 0) {
        std::printf(" server_pid=%d", server);
    }
    std::printf("\n");
}

std::string own_command_name() {
    std::array<char, 64> name{};
    FILE* comm = std::fopen("/proc/self/comm", "r");
    if (comm == nullptr ||
        std::fgets(name.data(), static_cast<int>(name.size()), comm) == nullptr) {
        name[0] = '\0';
    }
    if (comm != nullptr) {
        std::fclose(comm);
    }
    std::string text = name.data();
    // fgets keeps the line's newline, which would otherwise split a flow record in two. On a
    // failed read the text is empty.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::vector<int> listen_tcp(const char* host, std::uint16_t first_port, std::size_t count,
                            int backlog) {
    std::vector<int> listeners;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const sockaddr_in address = ipv4_address(host, static_cast<std::uint16_t>(first_port + i));
        // Any failure ends the process, so a returned list holds all count sockets, on consecutive
        // ports from first_port.
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, backlog) != 0) {
            std::perror("tcp listen");
            std::exit(1);
        }
        listeners.push_back(fd);
    }
    return listeners;
}

void serve_tcp(const std::vector<int>& listeners) {
    const int poll = epoll_create1(0);
    for (const int fd : listeners) {
        epoll_event event{};
        event.events = EPOLLIN;
        // The descriptor fills the low 32 bits and the tag sits in bit 32, so one 64-bit value
        // tells both which socket is ready and which kind it is.
        event.data.u64 = static_cast<std::uint64_t>(fd) | LISTENER_TAG;
        epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
    }
    std::array<epoll_event, 256> ready{};
    for (;;) {
        const int n = epoll_wait(poll, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
            const int fd = static_cast<int>(tag & 0xffffffffU);
            if ((tag & LISTENER_TAG) != 0) {
                // Takes every waiting connection at one wakeup; the listener is non-blocking, so
                // accept4 fails instead of waiting once the queue is empty.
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
            // Nothing is read: tcp_client sends no data, so any event on a connection means its
            // end. Closing the descriptor also takes it out of the epoll set.
            close(fd);  // the client closed (or reset) its end
        }
    }
}

void tcp_client(Share share, std::int64_t start, std::int64_t end, long slice_ns,
                const TcpPlan& plan, Tally& tally) {
    struct Held {
        int fd;
        std::int64_t until;
    };
    // Ordered by expiry without sorting, since every connection gets the same hold time on a
    // monotonic clock; release need only look at the front.
    std::deque<Held> held;
    // Lingering for zero seconds makes close send a reset instead of the normal shutdown, leaving
    // no TIME_WAIT state on this side.
    const linger reset{1, 0};
    std::uint64_t sent = 0;
    std::uint64_t errors = 0;
    std::string records;
    const int pid = getpid();
    const std::string name = plan.record ? own_command_name() : std::string();
    // Threads start evenly spaced around the port ring: with 4 ports and 2 threads, at offsets 0
    // and 2.
    std::size_t port = share.index * plan.port_count / share.count;
    // The source ports from first_source_port up to 65535; from 10000 that is 55536, so two
    // threads start at offsets 0 and 27768.
    const std::size_t source_ports = 65536 - std::size_t{plan.first_source_port};
    std::size_t source_port = share.index * source_ports / share.count;
    auto release = [&](std::int64_t now) {
        while (!held.empty() && held.front().until <= now) {
            if (plan.reset) {
                setsockopt(held.front().fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            close(held.front().fd);
            held.pop_front();
        }
    };
    for (std::int64_t slice = start; slice < end; slice += slice_ns) {
        // The wake time is absolute, so a late slice begins at once and delays do not add up.
        sleep_until_ns(slice);
        // Counts up to the slice's end, capped at the end of the run so a shortened last slice
        // owes no more than its part. As the target is cumulative, a thread that fell behind
        // catches up, and one whose target dipped sends nothing.
        const std::uint64_t target = owed(share, std::min(slice + slice_ns, end) - start);
        // sent counts attempts: continue still runs the increment, so a failed one is in both sent
        // and errors and is not retried.
        for (; sent < target; ++sent) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                ++errors;
                continue;
            }
            const sockaddr_in server =
                ipv4_address(plan.host, static_cast<std::uint16_t>(plan.first_port + port));
            port = (port + 1) % plan.port_count;
            if (plan.first_source_port != 0) {
                const sockaddr_in source = ipv4_address(
                    "0.0.0.0", static_cast<std::uint16_t>(plan.first_source_port + source_port));
                // Advances before bind is tried, so a port already in use is passed over by the
                // next attempt.
                source_port = (source_port + 1) % source_ports;
                if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
                    ++errors;
                    close(fd);
                    continue;
                }
            }
            const std::int64_t when = now_ns();
            // EINPROGRESS is the usual result on a non-blocking socket: the handshake goes on in
            // the background, and its later outcome is not counted here.
            if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
                errno != EINPROGRESS) {
                ++errors;
                close(fd);
                continue;
            }
            if (plan.record) {
                sockaddr_in local{};
                socklen_t length = sizeof local;
                // Asked after connect, because only then has the kernel settled the local address,
                // and the port too if none was bound.
                getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
                append_flow_record(records, when, "TCP", local, server, pid, name.c_str());
            }
            held.push_back({fd, now_ns() + plan.hold_ns});
        }
        // Runs once per slice, after the burst, so a connection can stay open somewhat beyond its
        // hold time.
        release(now_ns());
    }
    // Comes before the final release so that closing the remaining connections does not lengthen
    // the measured time. INT64_MAX then makes every one of them due, even if its hold has not run
    // out.
    account(tally, sent, errors, records);
    release(INT64_MAX);
}

void run_tcp_clients(double rate, std::size_t threads, std::int64_t start, std::int64_t end,
                     long slice_ns, const TcpPlan& plan, Tally& tally) {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        // Each worker gets the total rate plus its own index, from which owed cuts its part. plan
        // and tally are passed by reference, which holds because all workers are joined before
        // this function returns.
        workers.emplace_back(tcp_client, Share{rate, t, threads}, start, end, slice_ns,
                             std::cref(plan), std::ref(tally));
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

}  // namespace flowscribe::bench
