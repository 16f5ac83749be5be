// What the traffic generators share: addresses, an even pace split between threads, the
// records of the flows they make, and the TCP client and server of their connections.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace flowscribe::bench {

sockaddr_in ipv4_address(const char* text, std::uint16_t port);

// Thread `index` of `count` sending at `rate` flows a second all together.
struct Share {
    double rate;
    std::size_t index;
    std::size_t count;
};

// How many flows a thread owes `elapsed_ns` after the start: its part of what all owe, split
// so that the parts add up to exactly the rate times the time.
std::uint64_t owed(const Share& share, std::int64_t elapsed_ns);

// One flow a line, in the order the connection tracker writes its original tuple:
// "WHEN_NS PROTOCOL SRC SPORT DST DPORT PID NAME", WHEN_NS on the monotonic clock just before
// the flow's first packet, PID and NAME the process that made it.
void append_flow_record(std::string& out, std::int64_t when, const char* protocol,
                        const sockaddr_in& src, const sockaddr_in& dst, int pid, const char* name);

// Appends `records` to the file at `path`; several processes may append to one file, as a
// write with O_APPEND lands whole. False if it could not.
bool save_flow_records(const char* path, const std::string& records);

// What the sending threads made, all together.
struct Tally {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> errors{0};
    // When the last thread sent its last flow: later than the planned end if sending fell behind.
    std::atomic<std::int64_t> finished{0};
    std::mutex records_lock;
    std::string records;  // the threads' flow records, each thread's added when it ends
};

// A thread's last act: adds what it sent and recorded to the tally.
void account(Tally& tally, std::uint64_t sent, std::uint64_t errors, const std::string& records);

// Prints the generator's one line: "sent=N errors=E seconds=S rate=R pid=P", S from `start`
// to the last flow sent (so a generator that fell behind shows it), and " server_pid=Q" when
// `server` is not 0.
void print_tally(const Tally& tally, std::int64_t start, int server);

// The command name of this process (its thread group leader's), as the kernel shows it.
std::string own_command_name();

// The queue of connections that a listener of serve_tcp holds until it accepts them.
inline constexpr int LISTEN_BACKLOG = 4096;

// Listening TCP sockets on `host`, ports `first_port` to `first_port + count - 1`, each with a
// queue of `backlog` connections; exits on a failure.
std::vector<int> listen_tcp(const char* host, std::uint16_t first_port, std::size_t count,
                            int backlog = LISTEN_BACKLOG);

// The TCP server: accepts at once on every listening socket and closes each connection once
// its client has closed it. Never returns.
[[noreturn]] void serve_tcp(const std::vector<int>& listeners);

// Connections a TCP client thread opens: to `host`, ports `first_port` onwards in turn (from
// the thread's own starting point), each held `hold_ns`, then reset (no TIME_WAIT on either
// end) or closed (the client's end stays in TIME_WAIT, as a real client's does). With
// `first_source_port`, each is bound first to the next source port from there up to 65535, in
// turn (each thread from its own part of them), so that no two connections of a run share
// their endpoints while there are ports enough: the kernel's own choice takes a port again as
// soon as it is free, and a connection that never got an answer leaves no TIME_WAIT to keep it.
struct TcpPlan {
    const char* host;
    std::uint16_t first_port;
    std::size_t port_count;
    std::int64_t hold_ns;
    bool reset;
    bool record;
    std::uint16_t first_source_port{0};
};

// One TCP client thread: opens connections at its share of the rate from `start` to `end`, in
// slices of `slice_ns`, and closes each after its hold time.
void tcp_client(Share share, std::int64_t start, std::int64_t end, long slice_ns,
                const TcpPlan& plan, Tally& tally);

// Runs `threads` client threads over `plan` and waits for them.
void run_tcp_clients(double rate, std::size_t threads, std::int64_t start, std::int64_t end,
                     long slice_ns, const TcpPlan& plan, Tally& tally);

}  // namespace flowscribe::bench
