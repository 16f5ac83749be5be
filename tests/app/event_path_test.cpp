// One event's way through the daemon: its line, with the owner of a local flow named and no
// suffix carried over to the next, and the time stamp taken once the lookup has returned.
#include "app/event_path.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock/monotonic_clock.hpp"
#include "netlink/wire.hpp"
#include "owner/attribution.hpp"
#include "owner/owner.hpp"
#include "report/batch_writer.hpp"
#include "report/event_line.hpp"
#include "report/event_log.hpp"
#include "support/fd_capture.hpp"
#include "support/process_age.hpp"

namespace flowscribe::app {
namespace {

using conntrack::EventKind;
using conntrack::FlowEvent;
using test_support::FdCapture;

// Addresses are passed in network byte order, as inet_addr and s_addr give them, but ports in host
// order.
FlowEvent udp_event(EventKind kind, std::uint32_t src, std::uint16_t src_port, std::uint32_t dst,
                    std::uint16_t dst_port) {
    return FlowEvent{.kind = kind,
                     .src_addr = src,
                     .dst_addr = dst,
                     .protocol = netlink::PROTO_UDP,
                     .has_ports = true,
                     .src_port = src_port,
                     .dst_port = dst_port};
}

// The lines of `events`, reported as one batch that has just caught up, without their stamps.
std::vector<std::string> report_batch(const std::vector<FlowEvent>& events,
                                      const report::LocalAddressTable& table,
                                      owner::OwnerState* owners) {
    // A null `owners` means no lookups, so there is no owner batch to start.
    if (owners != nullptr) {
        owner::start_owner_batch(*owners, clock::monotonic_ns());
    }
    FdCapture out(STDOUT_FILENO);
    // One batch object serves all the events, so anything an event left behind in it would show in
    // the lines after it.
    EventBatch batch{&table, owners, -1, clock::monotonic_ns()};
    for (const FlowEvent& event : events) {
        report_event(event, &batch);
    }
    // Event lines are queued, so they have to be flushed while standard output is still captured.
    report::flush_event_lines();
    std::vector<std::string> lines;
    std::istringstream text(out.finish());
    for (std::string line; std::getline(text, line);) {
        // The first "] " ends the time stamp. With a 19-character stamp in brackets it is found at
        // 20, and the text kept starts at 22, with the bracket of the event kind.
        lines.push_back(line.substr(line.find("] ") + 2));
    }
    return lines;
}

// The kernel cuts this name to 15 characters, so it is read back rather than derived from the
// program's file name.
std::string own_command_name() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A UDP socket of this process bound to a loopback port.
struct LocalSocket {
    // Closed by the test that asked for the socket; the struct has no destructor to do it.
    int fd{-1};
    std::uint32_t loopback{0};
    std::uint16_t port{0};
};

// The port is left at 0 for bind, which makes the kernel pick a free one; getsockname then tells
// which. The address is kept in network order and the port in host order, as udp_event takes them.
LocalSocket bind_local_socket() {
    LocalSocket local{.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    EXPECT_GE(local.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(local.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(getsockname(local.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    local.loopback = address.sin_addr.s_addr;
    local.port = ntohs(address.sin_port);
    return local;
}

TEST(EventPath, NamesTheOwnerOfALocalFlowAndCarriesNoSuffixOver) {
    test_support::wait_until_seen_started();
    const LocalSocket local = bind_local_socket();
    // With loopback as the sole local address, the direction follows from the ends: both local
    // gives LOOP, a local source with a far destination gives OUT, and two far ends give FWD.
    const report::LocalAddressTable table{.count = 1, .addresses = {local.loopback}};
    const auto owners = std::make_unique<owner::OwnerState>();
    owner::open_owner_state(*owners, owner::PROC_ROOT, owner::RowSource::KERNEL_DUMP);
    const std::uint32_t far = inet_addr("192.0.2.9");
    const std::string owner =
        " [app:" + own_command_name() + " pid:" + std::to_string(getpid()) + "]";
    const std::string flow = "127.0.0.1:" + std::to_string(local.port);
    // The order of events matters. The DESTROY line and the forwarded one have no owner, and each
    // comes straight after a line that has one, so a suffix left over from the line before would
    // appear there.
    EXPECT_EQ(
        report_batch({udp_event(EventKind::NEW, local.loopback, local.port, local.loopback, 9),
                      udp_event(EventKind::DESTROY, local.loopback, local.port, local.loopback, 9),
                      udp_event(EventKind::NEW, local.loopback, local.port, far, 53),
                      udp_event(EventKind::NEW, far, 53, far, 54)},
                     table, owners.get()),
        (std::vector<std::string>{
            "[NEW   ] [LOOP] UDP " + flow + " <=> 127.0.0.1:9" + owner,
            "[DESTROY] [LOOP] UDP " + flow + " <=> 127.0.0.1:9",
            "[NEW   ] [OUT ] UDP " + flow + " ==> 192.0.2.9:53" + owner,
            "[NEW   ] [FWD ] UDP 192.0.2.9:53 --> 192.0.2.9:54",
        }));
    owner::close_owner_state(*owners);
    close(local.fd);
}

// The socket exists and the flow is local, just as in the test above, so the missing suffix comes
// from the null owner state and not from a lookup that found nothing.
TEST(EventPath, WithoutOwnerLookupsNoLineHasASuffix) {
    const LocalSocket local = bind_local_socket();
    const report::LocalAddressTable table{.count = 1, .addresses = {local.loopback}};
    EXPECT_EQ(
        report_batch({udp_event(EventKind::NEW, local.loopback, local.port, local.loopback, 9)},
                     table, nullptr),
        (std::vector<std::string>{"[NEW   ] [LOOP] UDP 127.0.0.1:" + std::to_string(local.port) +
                                  " <=> 127.0.0.1:9"}));
    close(local.fd);
}

// The lookup is held up by a socket table that is a FIFO, which opens only once a writer opens
// it; the writer does so only after the clock has moved on a second. The line's stamp shows that
// later second or one after it.
TEST(EventPath, TakesTheTimeStampOnceTheLookupHasReturned) {
    // mkdtemp replaces the X's in place, so the string must be writable; afterwards it holds the
    // directory's real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "event_path.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "net");
    const std::string fifo = (root / "net/udp").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto slow = std::make_unique<owner::OwnerState>();
    owner::open_owner_state(*slow, pattern.c_str(), owner::RowSource::TABLE_FILE);

    const std::time_t start = std::time(nullptr);
    std::time_t opened_at = 0;
    std::thread writer([&] {
        // If `start` is second 100, the loop ends at 101 or later. A stamp taken at 100, before
        // the lookup, would then be too early for the final check.
        while (std::time(nullptr) <= start) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Noted before the open that lets the lookup go on, so the lookup cannot return earlier
        // than this second.
        opened_at = std::time(nullptr);
        // This open in turn waits until the lookup has the FIFO open for reading. Closing it
        // without writing gives the reader an end of file, that is, a table with no rows.
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        }
    });
    // A documentation address: the kernel has no socket for it, so the table is read.
    const std::uint32_t here = inet_addr("192.0.2.1");
    report::LocalAddressTable local{.count = 1, .addresses = {here}};
    owner::start_owner_batch(*slow, clock::monotonic_ns());
    FdCapture out(STDOUT_FILENO);
    EventBatch batch{&local, slow.get(), -1, clock::monotonic_ns()};
    report_event(udp_event(EventKind::NEW, here, 4000, inet_addr("192.0.2.2"), 53), &batch);
    report::flush_event_lines();
    const std::string line = out.finish();
    // `opened_at` is written by the thread without a lock, so it may be read only after the join.
    // The directory, too, is removed only once the thread is done with the FIFO.
    writer.join();
    owner::close_owner_state(*slow);
    std::filesystem::remove_all(root);

    std::array<char, report::TIME_STAMP_SIZE> earliest{};
    report::format_time_stamp(opened_at, earliest);
    // Makes sure that the 19 characters after the opening bracket are there before they are cut
    // out.
    ASSERT_GT(line.size(), 21U) << line;
    // The stamps are compared as text, which works as long as their text sorts in time order. A
    // later second passes too, since the clock may move on between the open and the stamp.
    EXPECT_GE(line.substr(1, 19), std::string(earliest.data())) << line;
}

}  // namespace
}  // namespace flowscribe::app
