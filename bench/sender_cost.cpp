// What a sending program pays in CPU for its packets, for the sender benchmark.
//
//   sender_cost MODE COUNT [GAP_US]
//
// MODE "flows": one unconnected UDP socket bound to 127.0.0.1 sends one datagram to each of
// COUNT destinations it has not sent to before (addresses 127.1.0.0/16, ports 20000 up), so
// that every datagram starts a new flow. "packets": one UDP socket connected to 127.0.0.1:20000
// sends COUNT datagrams, the first starting its flow and the rest ordinary packets of it. The
// benchmark's ruleset drops UDP arriving at those ports after it was tracked: no socket
// receives and no port-unreachable comes back. "paced": as "flows", one datagram every GAP_US
// microseconds, slowly enough that any daemon keeps up and waits for each event, so that every
// daemon is woken alike; the CPU time is then taken around each send alone, the sleeps between
// them left out.
//
// Prints one line "MODE count=N cpu_ns=C wall_ns=W": the thread's CPU time and the time on the
// monotonic clock per datagram, both over the sends alone. Run it pinned to a core that nothing
// else uses, so that what interrupts it there is its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "timing.hpp"

namespace {

constexpr std::uint16_t DST_PORT_FIRST = 20000;
constexpr std::uint32_t PORTS_PER_ADDRESS = 40000;
constexpr std::uint32_t FLOW_NETWORK = 0x7f010000;  // 127.1.0.0/16

std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

sockaddr_in ipv4_end(std::uint32_t address, std::uint16_t port) {
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_addr.s_addr = htonl(address);
    end.sin_port = htons(port);
    return end;
}

// The `i`th destination of "flows": a new address every PORTS_PER_ADDRESS datagrams.
sockaddr_in flow_destination(std::uint32_t i) {
    return ipv4_end(FLOW_NETWORK + 1 + i / PORTS_PER_ADDRESS,
                    static_cast<std::uint16_t>(DST_PORT_FIRST + i % PORTS_PER_ADDRESS));
}

int bound_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = ipv4_end(INADDR_LOOPBACK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("sender_cost: socket");
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const auto count =
        argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    const std::int64_t gap_ns = argc > 3 ? std::strtoll(argv[3], nullptr, 10) * 1000 : 0;
    const bool paced = mode == "paced";
    if ((mode != "flows" && mode != "packets" && !paced) || count == 0 || argc != (paced ? 4 : 3) ||
        (paced && gap_ns <= 0)) {
        std::fprintf(stderr, "usage: sender_cost flows|packets COUNT | paced COUNT GAP_US\n");
        return 2;
    }
    const int fd = bound_socket();
    const char payload = 'x';
    std::uint32_t failed = 0;
    std::int64_t cpu_from = 0;
    std::int64_t wall_from = 0;
    std::int64_t paced_cpu = 0;
    if (paced) {
        wall_from = flowscribe::bench::now_ns();
        for (std::uint32_t i = 0; i < count; ++i) {
            flowscribe::bench::sleep_until_ns(wall_from + gap_ns * (i + 1));
            const sockaddr_in to = flow_destination(i);
            const std::int64_t before = thread_cpu_ns();
            failed +=
                sendto(fd, &payload, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1;
            paced_cpu += thread_cpu_ns() - before;
        }
    } else if (mode == "flows") {
        cpu_from = thread_cpu_ns();
        wall_from = flowscribe::bench::now_ns();
        for (std::uint32_t i = 0; i < count; ++i) {
            const sockaddr_in to = flow_destination(i);
            failed +=
                sendto(fd, &payload, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1;
        }
    } else {
        const sockaddr_in to = ipv4_end(INADDR_LOOPBACK, DST_PORT_FIRST);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            std::perror("sender_cost: connect");
            return 1;
        }
        // The flow's first datagram is not an ordinary packet: it is sent before the clocks.
        failed += send(fd, &payload, 1, 0) != 1;
        cpu_from = thread_cpu_ns();
        wall_from = flowscribe::bench::now_ns();
        for (std::uint32_t i = 0; i < count; ++i) {
            failed += send(fd, &payload, 1, 0) != 1;
        }
    }
    const std::int64_t wall = flowscribe::bench::now_ns() - wall_from;
    const std::int64_t cpu = paced ? paced_cpu : thread_cpu_ns() - cpu_from;
    close(fd);
    if (failed != 0) {
        std::fprintf(stderr, "sender_cost: %u of %u sends failed\n", failed, count);
        return 1;
    }
    std::printf("%s count=%u cpu_ns=%.1f wall_ns=%.1f\n", argv[1], count,
                static_cast<double>(cpu) / count, static_cast<double>(wall) / count);
    return 0;
}
