// The lookup after the fact against the socket table's first row, on live kernel tables:
// sockets of every kind this program opens in a private network namespace of its own (run under
// `unshare -n`), each looked up as the daemon does. The two answers must be equal, or else the
// lookup's must be the flow's own socket, or the listener of a server's end not accepted yet,
// or none, while the table's first row belongs to another flow. For UDP the flow's own socket is
// the one that a datagram from the flow's remote end reaches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <net/if.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "clock/monotonic_clock.hpp"
#include "netlink/wire.hpp"
#include "owner/attribution.hpp"
#include "owner/diag/exact_lookup.hpp"
#include "owner/diag/socket_dump.hpp"
#include "owner/endpoint_lookup.hpp"
#include "owner/owner.hpp"
#include "owner/table/table_read.hpp"
#include "support/descriptor_count.hpp"

namespace flowscribe::owner {
namespace {

using netlink::PROTO_TCP;
using netlink::PROTO_UDP;
using test::open_descriptor_count;

// The owner record the cases look up with, as the daemon's, under the real /proc.
OwnerState& live_state() {
    static const auto state = [] {
        auto made = std::make_unique<OwnerState>();
        open_owner_state(*made, PROC_ROOT, RowSource::KERNEL_DUMP);
        return made;
    }();
    return *state;
}

// Looks the flow up as the daemon does, in a batch of its own: the sockets of a case change
// between its lookups.
bool lookup_flow(std::uint8_t protocol, const FlowEnds& ends, Side side, FlowSocket& socket) {
    start_owner_batch(live_state(), clock::monotonic_ns());
    return find_flow_socket(live_state(), protocol, ends, side, Reach::FULL, socket) ==
           SocketLookup::FOUND;
}

constexpr std::uint32_t LOOPBACK = 0x7f000001U;  // host order
constexpr int WAIT_MS = 2000;
constexpr int ATTEMPTS = 8;  // set-ups retried while the kernel's hash order hides a case

std::uint32_t loopback_addr(std::uint32_t host_order = LOOPBACK) {
    return htonl(host_order);
}

sockaddr_in socket_address(std::uint32_t addr, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = addr;
    address.sin_port = htons(port);
    return address;
}

const sockaddr* as_sockaddr(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

// One end of a socket: its address (network order) and port (host order).
struct End {
    std::uint32_t addr{0};
    std::uint16_t port{0};
};

End local_end(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return {address.sin_addr.s_addr, ntohs(address.sin_port)};
}

End peer_end(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return {address.sin_addr.s_addr, ntohs(address.sin_port)};
}

FlowEnds flow(End local, End remote) {
    return FlowEnds{.local_addr = local.addr,
                    .local_port = local.port,
                    .remote_addr = remote.addr,
                    .remote_port = remote.port};
}

std::uint64_t inode_of(int fd) {
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return status.st_ino;
}

std::string address_text(std::uint32_t addr) {
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &addr, text.data(), text.size());
    return text.data();
}

std::string ends_text(const FlowEnds& ends) {
    return address_text(ends.local_addr) + ":" + std::to_string(ends.local_port) + " - " +
           address_text(ends.remote_addr) + ":" + std::to_string(ends.remote_port);
}

// The first row of the live table whose local address text and port are the flow's local end,
// parsed whole, as the table read's rules pick it.
std::optional<SocketRow> first_row(std::uint8_t protocol, const FlowEnds& ends) {
    std::ifstream table(protocol == PROTO_TCP ? "/proc/net/tcp" : "/proc/net/udp");
    std::array<char, 16> key{};
    std::snprintf(key.data(), key.size(), "%08X", static_cast<unsigned>(ends.local_addr));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        SocketRow row;
        if (parse_socket_row(line, row) == 14 && row.local_port == ends.local_port &&
            strcasecmp(row.local_address.data(), key.data()) == 0) {
            return row;
        }
    }
    return std::nullopt;
}

std::uint32_t row_remote_addr(const SocketRow& row) {
    return static_cast<std::uint32_t>(std::strtoul(row.remote_address.data(), nullptr, 16));
}

// How the lookup's answer compares with the table's first row for the local end: the same
// (both none, a row without an inode counting as none), the flow's own socket where the row is
// another's, the listener of a server's end not accepted yet, or no answer where the row is
// another flow's. Anything else is wrong.
enum class Outcome : std::uint8_t { SAME, OWN, LISTENER, NONE_OVER_OTHER_FLOW, WRONG };

const char* outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::SAME:
            return "same";
        case Outcome::OWN:
            return "flow's own socket over another flow's first row";
        case Outcome::LISTENER:
            return "the server end's listener";
        case Outcome::NONE_OVER_OTHER_FLOW:
            return "none over another flow's first row";
        case Outcome::WRONG:
            return "WRONG";
    }
    return "?";
}

std::string answer_text(bool found, std::uint64_t inode) {
    return found ? std::to_string(inode) : "none";
}

// Looks the flow up from `side` and says how the answer compares with the table's, with a line
// for the log. `own` is the inode of the flow's own socket, 0 when it has none or there is
// none; `listener` the inode of the listener that took it, 0 when there is none.
Outcome compare(const char* what, std::uint8_t protocol, const FlowEnds& ends, Side side,
                std::uint64_t own, std::uint64_t listener = 0) {
    FlowSocket socket;
    const bool found = lookup_flow(protocol, ends, side, socket) && socket.inode != 0;
    std::uint64_t table_inode = 0;
    const bool table_found =
        find_socket_inode(PROC_ROOT, protocol, ends.local_addr, ends.local_port,
                          flowscribe::clock::Deadline{}, table_inode) &&
        table_inode != 0;
    const std::optional<SocketRow> row = first_row(protocol, ends);
    const bool row_of_other_flow =
        row && (row_remote_addr(*row) != ends.remote_addr || row->remote_port != ends.remote_port);

    Outcome outcome = Outcome::WRONG;
    std::string row_text = "no row";
    if (row) {
        row_text = "first row st " + std::to_string(row->state) + " inode " +
                   std::to_string(row->inode) + " remote " + address_text(row_remote_addr(*row)) +
                   ":" + std::to_string(row->remote_port);
    }
    if (found == table_found && (!found || socket.inode == table_inode)) {
        outcome = Outcome::SAME;
    } else if (found && own != 0 && socket.inode == own && row_of_other_flow) {
        outcome = Outcome::OWN;
    } else if (found && listener != 0 && socket.inode == listener) {
        outcome = Outcome::LISTENER;
    } else if (!found && row_of_other_flow) {
        outcome = Outcome::NONE_OVER_OTHER_FLOW;
    }
    std::printf("  %-40s %s %s %s: table %s, lookup %s, own %s; %s => %s\n", what,
                protocol == PROTO_TCP ? "TCP" : "UDP",
                side == Side::SOURCE ? "source" : "destination", ends_text(ends).c_str(),
                answer_text(table_found, table_inode).c_str(),
                answer_text(found, socket.inode).c_str(), std::to_string(own).c_str(),
                row_text.c_str(), outcome_text(outcome));
    return outcome;
}

struct Options {
    bool reuse_addr{false};
    bool reuse_port{false};
    int backlog{64};
    int defer_accept_seconds{0};
};

// The sockets of one case, closed when it ends.
class LiveLookupTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const int fd : open_fds) {
            close(fd);
        }
    }

    int keep(int fd) {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0) {
            open_fds.push_back(fd);
        }
        return fd;
    }

    // Closes `fd` before the case ends (to leave a TIME_WAIT behind, say).
    void close_now(int fd) {
        std::erase(open_fds, fd);
        close(fd);
    }

    int bound(int type, std::uint32_t addr, std::uint16_t port, const Options& options) {
        const int fd = keep(socket(AF_INET, type | SOCK_CLOEXEC, 0));
        const int one = 1;
        if (options.reuse_addr) {
            EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
        }
        if (options.reuse_port) {
            EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
        }
        const sockaddr_in address = socket_address(addr, port);
        EXPECT_EQ(bind(fd, as_sockaddr(address), sizeof address), 0) << std::strerror(errno);
        return fd;
    }

    int listener(std::uint32_t addr, std::uint16_t port = 0, const Options& options = {}) {
        const int fd = bound(SOCK_STREAM, addr, port, options);
        if (options.defer_accept_seconds > 0) {
            EXPECT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &options.defer_accept_seconds,
                                 sizeof options.defer_accept_seconds),
                      0);
        }
        EXPECT_EQ(listen(fd, options.backlog), 0);
        return fd;
    }

    // A connected TCP client from `from` (port 0: any), blocking until the handshake is done.
    int client(End to, End from = {loopback_addr(), 0}, const Options& options = {}) {
        const int fd = bound(SOCK_STREAM, from.addr, from.port, options);
        const sockaddr_in address = socket_address(to.addr, to.port);
        EXPECT_EQ(connect(fd, as_sockaddr(address), sizeof address), 0) << std::strerror(errno);
        return fd;
    }

    int accepted(int listener_fd) {
        pollfd ready{.fd = listener_fd, .events = POLLIN, .revents = 0};
        EXPECT_EQ(poll(&ready, 1, WAIT_MS), 1);
        return keep(accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    }

    int udp(std::uint32_t addr, std::uint16_t port = 0, const Options& options = {}) {
        return bound(SOCK_DGRAM, addr, port, options);
    }

    // The one of `candidates` that a datagram from `sender` to `to` reaches, by inode; 0 if none.
    static std::uint64_t reached_by(int sender, End to, const std::vector<int>& candidates) {
        const sockaddr_in address = socket_address(to.addr, to.port);
        const char byte = 'x';
        EXPECT_EQ(sendto(sender, &byte, 1, 0, as_sockaddr(address), sizeof address), 1);
        std::vector<pollfd> polled;
        polled.reserve(candidates.size());
        for (const int fd : candidates) {
            polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        }
        if (poll(polled.data(), polled.size(), WAIT_MS) != 1) {
            ADD_FAILURE() << "the datagram reached no socket, or more than one";
            return 0;
        }
        for (const pollfd& p : polled) {
            char got = 0;
            if ((p.revents & POLLIN) != 0 && recv(p.fd, &got, 1, MSG_DONTWAIT) == 1) {
                return inode_of(p.fd);
            }
        }
        return 0;
    }

private:
    std::vector<int> open_fds;
};

TEST_F(LiveLookupTest, TcpClientConnection) {
    const int server = listener(loopback_addr());
    const int c = client(local_end(server));
    accepted(server);
    EXPECT_EQ(compare("connected client", PROTO_TCP, flow(local_end(c), peer_end(c)), Side::SOURCE,
                      inode_of(c)),
              Outcome::SAME);
}

TEST_F(LiveLookupTest, TcpAcceptedByListenerOnAddress) {
    const int server = listener(loopback_addr());
    const int c = client(local_end(server));
    const int a = accepted(server);
    // The listener's row comes before every connection's.
    EXPECT_EQ(compare("accepted, listener on address", PROTO_TCP, flow(local_end(a), peer_end(a)),
                      Side::DESTINATION, inode_of(a), inode_of(server)),
              Outcome::OWN);
    EXPECT_EQ(compare("its client", PROTO_TCP, flow(local_end(c), peer_end(c)), Side::SOURCE,
                      inode_of(c)),
              Outcome::SAME);
}

TEST_F(LiveLookupTest, TcpAcceptedByListenerOnWildcard) {
    const int server = listener(0);
    const End to{loopback_addr(), local_end(server).port};
    constexpr int CONNECTIONS = 4;
    std::vector<std::pair<int, int>> connections;
    for (int i = 0; i < CONNECTIONS; ++i) {
        const int c = client(to);
        connections.emplace_back(c, accepted(server));
    }
    int differing = 0;
    for (const auto& [c, a] : connections) {
        EXPECT_EQ(compare("client of wildcard listener", PROTO_TCP, flow(local_end(c), peer_end(c)),
                          Side::SOURCE, inode_of(c)),
                  Outcome::SAME);
        const Outcome outcome =
            compare("accepted, listener on wildcard", PROTO_TCP, flow(local_end(a), peer_end(a)),
                    Side::DESTINATION, inode_of(a), inode_of(server));
        EXPECT_TRUE(outcome == Outcome::SAME || outcome == Outcome::OWN);
        differing += outcome == Outcome::OWN ? 1 : 0;
    }
    // The table lists one of the connections first; every other one differs.
    EXPECT_GE(differing, CONNECTIONS - 1);
}

// A flow to a listener that has no connection of it: the destination end is the listener's
// (on its address or on every address); the source end, no connection of its own, is nobody's.
TEST_F(LiveLookupTest, TcpListenersWithoutConnection) {
    const int on_address = listener(loopback_addr());
    const int on_wildcard = listener(0);
    const End nobody{loopback_addr(0x7f000009U), 5555};
    EXPECT_EQ(
        compare("listener on address, server end", PROTO_TCP, flow(local_end(on_address), nobody),
                Side::DESTINATION, 0, inode_of(on_address)),
        Outcome::SAME);
    EXPECT_EQ(compare("listener on address, as a source", PROTO_TCP,
                      flow(local_end(on_address), nobody), Side::SOURCE, 0),
              Outcome::NONE_OVER_OTHER_FLOW);
    const End wildcard_port{loopback_addr(), local_end(on_wildcard).port};
    EXPECT_EQ(compare("listener on wildcard, server end", PROTO_TCP, flow(wildcard_port, nobody),
                      Side::DESTINATION, 0, inode_of(on_wildcard)),
              Outcome::LISTENER);
    EXPECT_EQ(compare("listener on wildcard, as a source", PROTO_TCP, flow(wildcard_port, nobody),
                      Side::SOURCE, 0),
              Outcome::SAME);
    EXPECT_EQ(compare("listener on wildcard, address 0", PROTO_TCP,
                      flow(local_end(on_wildcard), nobody), Side::DESTINATION, 0),
              Outcome::NONE_OVER_OTHER_FLOW);
}

// A listener that never accepts and has room for one connection: the first one waits in its
// queue with no inode yet, the second one's handshake never completes. The server's end of
// either is its listener's.
TEST_F(LiveLookupTest, TcpFullBacklog) {
    for (const std::uint32_t bind_addr : {loopback_addr(), std::uint32_t{0}}) {
        SCOPED_TRACE(address_text(bind_addr));
        const int server = listener(bind_addr, 0, {.backlog = 0});
        const End to{loopback_addr(), local_end(server).port};
        const int queued = client(to);
        const int waiting = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const sockaddr_in address = socket_address(to.addr, to.port);
        EXPECT_EQ(connect(waiting, as_sockaddr(address), sizeof address), -1);
        EXPECT_EQ(errno, EINPROGRESS);
        usleep(100000);  // the SYN is dropped; the client keeps trying
        const Outcome queued_server =
            compare("queued, not accepted: server end", PROTO_TCP, flow(to, local_end(queued)),
                    Side::DESTINATION, 0, inode_of(server));
        EXPECT_TRUE(queued_server == Outcome::LISTENER || queued_server == Outcome::SAME);
        EXPECT_EQ(compare("queued, not accepted: client end", PROTO_TCP,
                          flow(local_end(queued), to), Side::SOURCE, inode_of(queued)),
                  Outcome::SAME);
        const Outcome waiting_server =
            compare("handshake pending: server end", PROTO_TCP, flow(to, local_end(waiting)),
                    Side::DESTINATION, 0, inode_of(server));
        EXPECT_TRUE(waiting_server == Outcome::LISTENER || waiting_server == Outcome::SAME);
        const std::optional<SocketRow> waiting_row =
            first_row(PROTO_TCP, flow(local_end(waiting), to));
        ASSERT_TRUE(waiting_row);
        EXPECT_EQ(waiting_row->state, TCP_SYN_SENT);
        EXPECT_EQ(compare("handshake pending: client end", PROTO_TCP, flow(local_end(waiting), to),
                          Side::SOURCE, inode_of(waiting)),
                  Outcome::SAME);
    }
}

// With TCP_DEFER_ACCEPT the server keeps the connection as a request socket (SYN_RECV) until
// data arrives, while the client is connected.
TEST_F(LiveLookupTest, TcpSynRecv) {
    for (const std::uint32_t bind_addr : {loopback_addr(), std::uint32_t{0}}) {
        SCOPED_TRACE(address_text(bind_addr));
        const int server = listener(bind_addr, 0, {.defer_accept_seconds = 30});
        const End to{loopback_addr(), local_end(server).port};
        const int c = client(to);
        const FlowEnds server_end = flow(to, local_end(c));
        bool in_syn_recv = false;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            SocketRow row;
            in_syn_recv =
                in_syn_recv || (parse_socket_row(line, row) == 14 && row.local_port == to.port &&
                                row.remote_port == server_end.remote_port &&
                                row.state == TCP_SYN_RECV && row.inode == 0);
        }
        EXPECT_TRUE(in_syn_recv);
        const Outcome server_outcome = compare("request socket: server end", PROTO_TCP, server_end,
                                               Side::DESTINATION, 0, inode_of(server));
        EXPECT_TRUE(server_outcome == Outcome::LISTENER || server_outcome == Outcome::SAME);
        EXPECT_EQ(compare("request socket: client end", PROTO_TCP, flow(local_end(c), to),
                          Side::SOURCE, inode_of(c)),
                  Outcome::SAME);
    }
}

TEST_F(LiveLookupTest, TcpTimeWaitOfTheFlowItself) {
    const int server = listener(loopback_addr());
    const int c = client(local_end(server));
    const int a = accepted(server);
    const FlowEnds client_end = flow(local_end(c), peer_end(c));
    close_now(c);  // the client closes first and keeps the TIME_WAIT
    char byte = 0;
    pollfd ready{.fd = a, .events = POLLIN, .revents = 0};
    EXPECT_EQ(poll(&ready, 1, WAIT_MS), 1);
    EXPECT_EQ(recv(a, &byte, 1, 0), 0);
    close_now(a);
    usleep(50000);
    const std::optional<SocketRow> row = first_row(PROTO_TCP, client_end);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TCP_TIME_WAIT);
    EXPECT_EQ(compare("own TIME_WAIT", PROTO_TCP, client_end, Side::SOURCE, 0), Outcome::SAME);
}

// Earlier connections on the same server port that the server closed first sit in TIME_WAIT;
// the table may list one of them before the live connection.
TEST_F(LiveLookupTest, TcpTimeWaitOfAnotherFlowFirst) {
    constexpr int CLOSED = 24;
    bool seen = false;
    for (int attempt = 0; attempt < ATTEMPTS && !seen; ++attempt) {
        const int server = listener(0);
        const End to{loopback_addr(), local_end(server).port};
        for (int i = 0; i < CLOSED; ++i) {
            const int c = client(to);
            const int a = accepted(server);
            close_now(a);  // server first: its end keeps the TIME_WAIT
            char byte = 0;
            pollfd ready{.fd = c, .events = POLLIN, .revents = 0};
            EXPECT_EQ(poll(&ready, 1, WAIT_MS), 1);
            EXPECT_EQ(recv(c, &byte, 1, 0), 0);
            close_now(c);
        }
        const int c = client(to);
        const int a = accepted(server);
        usleep(50000);
        const FlowEnds server_end = flow(local_end(a), peer_end(a));
        const Outcome outcome = compare("accepted among TIME_WAITs", PROTO_TCP, server_end,
                                        Side::DESTINATION, inode_of(a), inode_of(server));
        EXPECT_TRUE(outcome == Outcome::SAME || outcome == Outcome::OWN);
        const std::optional<SocketRow> row = first_row(PROTO_TCP, server_end);
        seen = outcome == Outcome::OWN && row && row->state == TCP_TIME_WAIT;
        EXPECT_EQ(
            compare("its client", PROTO_TCP, flow(local_end(c), to), Side::SOURCE, inode_of(c)),
            Outcome::SAME);
    }
    EXPECT_TRUE(seen) << "no attempt had a TIME_WAIT row first";
}

// Two connections from one local port to two servers: each is named after its own socket,
// never after the other, whichever the table lists first; once one is gone, it is nobody's.
TEST_F(LiveLookupTest, TcpTwoConnectionsSharingALocalPort) {
    const int first_server = listener(loopback_addr());
    const int second_server = listener(loopback_addr());
    const Options reuse{.reuse_addr = true};
    const int first = client(local_end(first_server), {loopback_addr(), 0}, reuse);
    const End shared = local_end(first);
    const int second = client(local_end(second_server), shared, reuse);
    ASSERT_EQ(local_end(second).port, shared.port);
    accepted(first_server);
    const int second_accepted = accepted(second_server);
    const Outcome a = compare("shared local port, first", PROTO_TCP,
                              flow(shared, local_end(first_server)), Side::SOURCE, inode_of(first));
    const Outcome b =
        compare("shared local port, second", PROTO_TCP, flow(shared, local_end(second_server)),
                Side::SOURCE, inode_of(second));
    // One of the two rows comes first: its flow gives the same answer, the other its own.
    EXPECT_TRUE((a == Outcome::SAME && b == Outcome::OWN) ||
                (a == Outcome::OWN && b == Outcome::SAME));
    close_now(second_accepted);
    close_now(second);
    usleep(50000);
    FlowSocket socket;
    EXPECT_FALSE(
        lookup_flow(PROTO_TCP, flow(shared, local_end(second_server)), Side::SOURCE, socket) &&
        socket.inode != 0)
        << "the closed connection named after " << socket.inode;
}

TEST_F(LiveLookupTest, TcpReusePortGroup) {
    constexpr int MEMBERS = 3;
    constexpr int CONNECTIONS = 6;
    const Options group{.reuse_port = true};
    std::vector<int> members;
    members.push_back(listener(loopback_addr(), 0, group));
    const End to = local_end(members[0]);
    for (int i = 1; i < MEMBERS; ++i) {
        members.push_back(listener(to.addr, to.port, group));
    }
    const End nobody{loopback_addr(0x7f000009U), 5555};
    FlowSocket socket;
    ASSERT_TRUE(lookup_flow(PROTO_TCP, flow(to, nobody), Side::DESTINATION, socket));
    EXPECT_TRUE(std::any_of(members.begin(), members.end(),
                            [&](int fd) { return inode_of(fd) == socket.inode; }));
    for (int i = 0; i < CONNECTIONS; ++i) {
        const int c = client(to);
        std::vector<pollfd> polled;
        polled.reserve(members.size());
        for (const int fd : members) {
            polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        }
        ASSERT_EQ(poll(polled.data(), polled.size(), WAIT_MS), 1);
        int a = -1;
        for (const pollfd& p : polled) {
            if ((p.revents & POLLIN) != 0) {
                a = accepted(p.fd);
            }
        }
        ASSERT_GE(a, 0);
        EXPECT_EQ(compare("accepted by a reuseport member", PROTO_TCP,
                          flow(local_end(a), peer_end(a)), Side::DESTINATION, inode_of(a)),
                  Outcome::OWN);
        EXPECT_EQ(
            compare("its client", PROTO_TCP, flow(local_end(c), to), Side::SOURCE, inode_of(c)),
            Outcome::SAME);
    }
}

TEST_F(LiveLookupTest, UdpConnectedBoundToAddress) {
    const int peer = udp(loopback_addr());
    const int u = udp(loopback_addr());
    const sockaddr_in to = socket_address(loopback_addr(), local_end(peer).port);
    ASSERT_EQ(connect(u, as_sockaddr(to), sizeof to), 0);
    const FlowEnds ends = flow(local_end(u), local_end(peer));
    EXPECT_EQ(reached_by(peer, local_end(u), {u}), inode_of(u));
    EXPECT_EQ(compare("connected, bound to address", PROTO_UDP, ends, Side::SOURCE, inode_of(u)),
              Outcome::SAME);
}

TEST_F(LiveLookupTest, UdpConnectedBoundToWildcard) {
    const int peer = udp(loopback_addr());
    const int u = udp(0);
    const sockaddr_in to = socket_address(loopback_addr(), local_end(peer).port);
    ASSERT_EQ(connect(u, as_sockaddr(to), sizeof to), 0);
    // Connecting gave it the source address of the route: its row shows 127.0.0.1.
    ASSERT_EQ(local_end(u).addr, loopback_addr());
    EXPECT_EQ(compare("connected, bound to wildcard", PROTO_UDP,
                      flow(local_end(u), local_end(peer)), Side::SOURCE, inode_of(u)),
              Outcome::SAME);
}

TEST_F(LiveLookupTest, UdpUnconnected) {
    const int on_address = udp(loopback_addr());
    const int on_wildcard = udp(0);
    const int remote = udp(loopback_addr(0x7f000009U));
    const End wildcard_port{loopback_addr(), local_end(on_wildcard).port};
    EXPECT_EQ(reached_by(remote, local_end(on_address), {on_address}), inode_of(on_address));
    EXPECT_EQ(
        compare("unconnected, bound to address", PROTO_UDP,
                flow(local_end(on_address), local_end(remote)), Side::SOURCE, inode_of(on_address)),
        Outcome::SAME);
    EXPECT_EQ(reached_by(remote, wildcard_port, {on_wildcard}), inode_of(on_wildcard));
    EXPECT_EQ(compare("unconnected, bound to wildcard", PROTO_UDP,
                      flow(wildcard_port, local_end(remote)), Side::SOURCE, inode_of(on_wildcard)),
              Outcome::SAME);
    FlowSocket socket;
    EXPECT_FALSE(
        lookup_flow(PROTO_UDP, flow(wildcard_port, local_end(remote)), Side::SOURCE, socket));
    EXPECT_EQ(compare("unconnected, wildcard, address 0", PROTO_UDP,
                      flow(local_end(on_wildcard), local_end(remote)), Side::SOURCE,
                      inode_of(on_wildcard)),
              Outcome::SAME);
}

// A wildcard socket takes a stranger's datagrams, but is never named for a specific address:
// the table's answer, a socket on that address connected elsewhere, stays.
TEST_F(LiveLookupTest, UdpWildcardBesideAConnectedSocket) {
    const Options reuse{.reuse_addr = true};
    const int on_wildcard = udp(0, 0, reuse);
    const End port_on_address{loopback_addr(), local_end(on_wildcard).port};
    const int connected = udp(port_on_address.addr, port_on_address.port, reuse);
    const int peer = udp(loopback_addr(0x7f000009U));
    const sockaddr_in to = socket_address(local_end(peer).addr, local_end(peer).port);
    ASSERT_EQ(connect(connected, as_sockaddr(to), sizeof to), 0);
    const int stranger = udp(loopback_addr(0x7f00000aU));
    const std::uint64_t own = reached_by(stranger, port_on_address, {on_wildcard, connected});
    EXPECT_EQ(own, inode_of(on_wildcard));
    EXPECT_EQ(compare("wildcard beside a connected socket", PROTO_UDP,
                      flow(port_on_address, local_end(stranger)), Side::SOURCE, own),
              Outcome::SAME);
    FlowSocket socket;
    ASSERT_TRUE(
        lookup_flow(PROTO_UDP, flow(port_on_address, local_end(stranger)), Side::SOURCE, socket));
    EXPECT_EQ(socket.inode, inode_of(connected));
}

// Two sockets on one address and port: one connected to a peer, one for everyone else. Either
// may have sent any flow on that port, so the table's first row answers for both.
TEST_F(LiveLookupTest, UdpConnectedAndUnconnectedSharingAPort) {
    const Options reuse{.reuse_addr = true};
    const int open_socket = udp(loopback_addr(), 0, reuse);
    const End shared = local_end(open_socket);
    const int connected = udp(shared.addr, shared.port, reuse);
    const int peer = udp(loopback_addr(0x7f000002U));
    const int stranger = udp(loopback_addr(0x7f000003U));
    const sockaddr_in to = socket_address(local_end(peer).addr, local_end(peer).port);
    ASSERT_EQ(connect(connected, as_sockaddr(to), sizeof to), 0);
    const std::uint64_t peer_own = reached_by(peer, shared, {open_socket, connected});
    const std::uint64_t stranger_own = reached_by(stranger, shared, {open_socket, connected});
    EXPECT_EQ(peer_own, inode_of(connected));
    EXPECT_EQ(stranger_own, inode_of(open_socket));
    EXPECT_EQ(compare("shared port, connected flow", PROTO_UDP, flow(shared, local_end(peer)),
                      Side::SOURCE, peer_own),
              Outcome::SAME);
    EXPECT_EQ(compare("shared port, other flow", PROTO_UDP, flow(shared, local_end(stranger)),
                      Side::SOURCE, stranger_own),
              Outcome::SAME);
}

// An unconnected group steers each remote end to one member, but any member may have sent to
// it: the table's first row answers.
TEST_F(LiveLookupTest, UdpReusePortGroup) {
    constexpr int MEMBERS = 4;
    constexpr int REMOTES = 16;
    const Options group{.reuse_port = true};
    std::vector<int> members;
    members.push_back(udp(loopback_addr(), 0, group));
    const End shared = local_end(members[0]);
    for (int i = 1; i < MEMBERS; ++i) {
        members.push_back(udp(shared.addr, shared.port, group));
    }
    for (int i = 0; i < REMOTES; ++i) {
        const int remote = udp(loopback_addr(0x7f000002U + static_cast<std::uint32_t>(i)));
        const std::uint64_t own = reached_by(remote, shared, members);
        EXPECT_EQ(compare("reuseport group member", PROTO_UDP, flow(shared, local_end(remote)),
                          Side::SOURCE, own),
                  Outcome::SAME);
    }
}

// The kernel's list of one port's sockets counts those on an address's end: bound to it or to
// the wildcard address, not to another address, nor on another port.
TEST_F(LiveLookupTest, UdpSocketsCountedOnALocalEnd) {
    const Options reuse{.reuse_addr = true};
    const int on_address = udp(loopback_addr(), 0, reuse);
    const std::uint16_t port = local_end(on_address).port;
    udp(0, port, reuse);
    udp(loopback_addr(0x7f000002U), port, reuse);
    const int elsewhere = udp(loopback_addr());
    struct EndCase {
        End end{};
        std::uint32_t sockets{0};
    };
    const std::array<EndCase, 4> cases{{
        {{loopback_addr(), port}, 2},
        {{loopback_addr(0x7f000002U), port}, 2},
        {{loopback_addr(0x7f000003U), port}, 1},
        {local_end(elsewhere), 1},
    }};
    SocketDump dump;
    for (const auto& c : cases) {
        std::uint32_t sockets = 0;
        ASSERT_TRUE(count_local_end_sockets(dump, PROTO_UDP, c.end.addr, c.end.port,
                                            clock::Deadline{}, sockets));
        EXPECT_EQ(sockets, c.sockets);
    }
    close_socket_dump(dump);
}

// The daemon's attribution step names this process for both ends of a local connection.
TEST_F(LiveLookupTest, AttributionStepNamesOwnProcess) {
    const int server = listener(loopback_addr());
    const int c = client(local_end(server));
    accepted(server);
    const End from = local_end(c);
    const End to = local_end(server);
    const TrackedFlow event{.is_new = true,
                            .src_addr = from.addr,
                            .dst_addr = to.addr,
                            .protocol = PROTO_TCP,
                            .has_ports = true,
                            .src_port = from.port,
                            .dst_port = to.port};
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    for (const auto& [src_is_local, dst_is_local] : {std::pair{true, false}, {false, true}}) {
        SocketOwner owner;
        start_owner_batch(live_state(), clock::monotonic_ns());
        ASSERT_EQ(
            attribute_event(live_state(), event, src_is_local, dst_is_local, Reach::FULL, owner),
            1);
        EXPECT_EQ(owner.pid, getpid());
        EXPECT_EQ(owner.name.data(), name);
    }
}

// The exact lookup keeps one descriptor, whatever its lookups find, and a batch's read of a
// table at most one a table; closing the record gives them all back.
TEST_F(LiveLookupTest, LookupsKeepABoundedNumberOfDescriptors) {
    const int server = listener(loopback_addr());
    const int c = client(local_end(server));
    const int a = accepted(server);
    const int u = udp(0);
    const FlowEnds found = flow(local_end(c), peer_end(c));
    const FlowEnds over_listener = flow(local_end(a), peer_end(a));
    const FlowEnds missing = flow({loopback_addr(), 1}, {loopback_addr(), 2});
    const FlowEnds wildcard = flow({loopback_addr(), local_end(u).port}, {loopback_addr(), 2});

    close_owner_state(live_state());
    const int before = open_descriptor_count();
    FlowSocket socket;
    const auto lookup = [&socket](std::uint8_t protocol, const FlowEnds& ends) {
        return lookup_flow(protocol, ends, Side::SOURCE, socket) ? 1 : 0;
    };
    ASSERT_EQ(lookup(PROTO_TCP, found), 1);
    const int kept = open_descriptor_count();
    EXPECT_EQ(kept, before + 1);
    int hits = 0;
    constexpr int ROUNDS = 250;
    for (int i = 0; i < ROUNDS; ++i) {
        hits += lookup(PROTO_TCP, found);
        hits += lookup(PROTO_TCP, over_listener);
        hits += lookup(PROTO_TCP, missing);
        hits += lookup(PROTO_UDP, wildcard);
    }
    EXPECT_EQ(hits, 2 * ROUNDS);
    EXPECT_LE(open_descriptor_count(), kept + 2);
    close_owner_state(live_state());
    EXPECT_EQ(open_descriptor_count(), before);
}

// Only a namespace of our own, with nothing in it but loopback, is used.
bool enter_private_namespace() {
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root, under unshare -n\n");
        return false;
    }
    struct if_nameindex* names = if_nameindex();
    bool only_loopback = names != nullptr && names[0].if_name != nullptr &&
                         std::strcmp(names[0].if_name, "lo") == 0 && names[1].if_name == nullptr;
    if_freenameindex(names);
    if (!only_loopback) {
        std::fprintf(stderr, "not in a private network namespace (run under unshare -n)\n");
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    if (!up) {
        std::perror("bringing lo up");
    }
    return up;
}

}  // namespace
}  // namespace flowscribe::owner

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!flowscribe::owner::enter_private_namespace()) {
        return std::getenv("CI") != nullptr ? 1 : 77;
    }
    return RUN_ALL_TESTS();
}
