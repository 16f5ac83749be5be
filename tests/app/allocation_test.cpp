// The per-event path allocates nothing: decoding, the owner lookup, the line and its writes.
// malloc and its kin are interposed here, so this test is built only without sanitizers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "app/event_path.hpp"
#include "clock/monotonic_clock.hpp"
#include "conntrack/decoder.hpp"
#include "netlink/wire.hpp"
#include "owner/attribution.hpp"
#include "owner/owner.hpp"
#include "report/batch_writer.hpp"
#include "report/event_log.hpp"
#include "support/nl_builder.hpp"
#include "support/process_age.hpp"

// NOLINTBEGIN(readability-identifier-naming,readability-inconsistent-declaration-parameter-name,cert-dcl58-cpp,cert-dcl37-c,cert-dcl51-cpp,bugprone-reserved-identifier):
// the C library's own names, interposed.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

bool counting = false;
std::size_t allocations = 0;

void count_one() {
    if (counting) {
        ++allocations;
    }
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    count_one();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
    count_one();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) {
    count_one();
    return __libc_realloc(pointer, size);
}

extern "C" void* memalign(std::size_t alignment, std::size_t size) {
    count_one();
    return __libc_memalign(alignment, size);
}
// NOLINTEND(readability-identifier-naming,readability-inconsistent-declaration-parameter-name,cert-dcl58-cpp,cert-dcl37-c,cert-dcl51-cpp,bugprone-reserved-identifier)

namespace flowscribe {
namespace {

using test_support::Ipv4;
using test_support::NlBuilder;
using test_support::TupleSpec;

constexpr Ipv4 LOOPBACK = {127, 0, 0, 1};

// The daemon's own step for each event of a batch, with a batch that has just caught up.
void report_to_queue(const std::byte* data, std::int32_t count,
                     const report::LocalAddressTable& table, owner::OwnerState& owners) {
    owner::start_owner_batch(owners, clock::monotonic_ns());
    app::EventBatch batch{&table, &owners, -1, clock::monotonic_ns()};
    conntrack::decode_datagram(data, count, app::report_event, &batch);
}

TEST(EventPath, AllocatesNothingPerEvent) {
    // A socket of this process, so that the lookup finds its owner and writes the suffix.
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    NlBuilder builder;
    builder.ct_event(conntrack::CT_MSG_NEW, TupleSpec{.src = LOOPBACK,
                                                      .dst = LOOPBACK,
                                                      .protocol = netlink::PROTO_UDP,
                                                      .src_port = port,
                                                      .dst_port = 9});
    builder.ct_event(conntrack::CT_MSG_DELETE, TupleSpec{.src = Ipv4{192, 0, 2, 1},
                                                         .dst = Ipv4{192, 0, 2, 2},
                                                         .protocol = netlink::PROTO_ICMP,
                                                         .icmp_type = 8,
                                                         .icmp_code = 0});
    const test_support::Bytes datagram = builder.build();

    report::LocalAddressTable table{};
    table.addresses[0] = address.sin_addr.s_addr;
    table.count = 1;

    // Lines go to /dev/null; the log is left closed.
    const int saved_stdout = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, STDOUT_FILENO);

    // The count sees an allocation made here.
    counting = true;
    auto probe = std::make_unique<volatile int>(1);
    counting = false;
    probe.reset();
    ASSERT_EQ(allocations, 1U);
    allocations = 0;

    // The first pass may set up what the C library keeps for good (the time zone, say). The
    // lookup finds this process, so the path with the owner's suffix is the one measured.
    test_support::wait_until_seen_started();
    const auto owners = std::make_unique<owner::OwnerState>();
    owner::open_owner_state(*owners, owner::PROC_ROOT, owner::RowSource::KERNEL_DUMP);
    owner::start_owner_batch(*owners, clock::monotonic_ns());
    owner::SocketOwner found;
    EXPECT_EQ(owner::attribute_event(*owners,
                                     owner::TrackedFlow{.is_new = true,
                                                        .src_addr = address.sin_addr.s_addr,
                                                        .dst_addr = address.sin_addr.s_addr,
                                                        .protocol = netlink::PROTO_UDP,
                                                        .has_ports = true,
                                                        .src_port = port,
                                                        .dst_port = 9},
                                     true, false, owner::Reach::FULL, found),
              1);
    EXPECT_EQ(found.pid, getpid());
    const auto length = static_cast<std::int32_t>(datagram.size());
    report_to_queue(datagram.data(), length, table, *owners);
    report::flush_event_lines();
    counting = true;
    for (int i = 0; i < 200; ++i) {
        report_to_queue(datagram.data(), length, table, *owners);
        report::flush_event_lines();
    }
    counting = false;
    owner::close_owner_state(*owners);

    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(null_fd);
    close(holder);
    EXPECT_EQ(allocations, 0U);
}

}  // namespace
}  // namespace flowscribe
