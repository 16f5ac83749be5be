// libFuzzer target for the datagram decoder. The input is decoded twice: once as a whole
// received datagram, and once as the attributes of an IPv4 ctnetlink NEW message, so that the
// fuzzer reaches the tuple levels quickly. Each copy sits in a heap block of exactly its size,
// so the sanitizers catch any read past its end. Every event handed on is checked for what a
// crash cannot show: flags that agree with the protocol, no value the protocol does not carry,
// an address, and a line that is one line of the grammar within the line bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "conntrack/decoder.hpp"
#include "conntrack/wire.hpp"
#include "netlink/wire.hpp"
#include "report/direction.hpp"
#include "report/event_line.hpp"
#include "report/local_addresses.hpp"
#include "support/reference_line.hpp"

namespace {

namespace ct = flowscribe::conntrack;
namespace netlink = flowscribe::netlink;
namespace report = flowscribe::report;

constexpr std::size_t LARGEST_DATAGRAM = 65536;
constexpr const char* STAMP = "2026-12-24 10:15:02";
// The longest suffix attribution can write: a 63-character name and the largest pid.
constexpr const char* LONGEST_SUFFIX =
    " [app:nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn pid:2147483647]";
static_assert(std::char_traits<char>::length(LONGEST_SUFFIX) == 6 + 63 + 5 + 10 + 1);
// With a four-digit year and that suffix no line is longer.
constexpr std::size_t LONGEST_LINE = 175;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_fields(const ct::FlowEvent& event) {
    require(event.kind == ct::EventKind::NEW || event.kind == ct::EventKind::DESTROY);
    require(event.src_addr != 0 || event.dst_addr != 0);
    const bool ports = event.protocol == netlink::PROTO_TCP || event.protocol == netlink::PROTO_UDP;
    require(ports || (!event.has_ports && event.src_port == 0 && event.dst_port == 0));
    require(!event.has_ports || ports);
    // A source port of 0 is a real value, but without the flag none was carried.
    require(event.has_ports || event.src_port == 0);
    const bool icmp = event.protocol == netlink::PROTO_ICMP;
    require(icmp || (!event.has_icmp_type && event.icmp_type == 0 && event.icmp_code == 0));
    require(!event.has_icmp_type || icmp);
    require(event.has_icmp_type || event.icmp_type == 0);
}

void check_line(const ct::FlowEvent& event, const report::Classification& classification) {
    const bool ports_format =
        (event.protocol == netlink::PROTO_TCP || event.protocol == netlink::PROTO_UDP) &&
        event.has_ports;
    const char* suffix = ports_format ? LONGEST_SUFFIX : "";
    std::array<char, report::EVENT_LINE_SIZE> line{};
    const std::size_t length =
        report::format_event_line(event, classification, STAMP, suffix, line);
    static_assert(LONGEST_LINE < report::EVENT_LINE_SIZE);
    require(length <= LONGEST_LINE);
    require(std::memchr(line.data(), '\n', length) == nullptr);
    require(std::strlen(line.data()) == length);
    require(
        std::string(line.data(), length) ==
        flowscribe::test_support::reference_line(event, classification.direction, STAMP, suffix));
}

void check_event(const ct::FlowEvent& event, void* context) {
    check_fields(event);
    const auto& table = *static_cast<const report::LocalAddressTable*>(context);
    check_line(event, report::classify_direction(event, table));
}

// Decodes `size` bytes from `bytes` out of a heap block of exactly that size.
void decode_exact(const std::byte* bytes, std::size_t size, report::LocalAddressTable& table) {
    const auto copy = std::make_unique<std::byte[]>(size);
    if (size > 0) {
        std::memcpy(copy.get(), bytes, size);
    }
    ct::decode_datagram(copy.get(), static_cast<std::int32_t>(size), check_event, &table);
}

report::LocalAddressTable local_table() {
    report::LocalAddressTable table;
    // 127.0.0.1 and 10.0.0.5, as the kernel stores them.
    const std::array<std::uint8_t, 8> octets{127, 0, 0, 1, 10, 0, 0, 5};
    std::memcpy(table.addresses.data(), octets.data(), octets.size());
    table.count = 2;
    return table;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > LARGEST_DATAGRAM - ct::MSG_ATTRS_OFFSET) {
        return 0;
    }
    static report::LocalAddressTable table = local_table();
    const auto* input = reinterpret_cast<const std::byte*>(data);
    decode_exact(input, size, table);

    const auto message_size = ct::MSG_ATTRS_OFFSET + size;
    const auto message = std::make_unique<std::byte[]>(message_size);
    const auto length = static_cast<std::uint32_t>(message_size);
    const auto type = static_cast<std::uint16_t>(ct::SUBSYS_CTNETLINK << 8U | ct::CT_MSG_NEW);
    std::memcpy(&message[netlink::MSG_LEN_OFFSET], &length, sizeof length);
    std::memcpy(&message[netlink::MSG_TYPE_OFFSET], &type, sizeof type);
    message[ct::FAMILY_OFFSET] = std::byte{netlink::FAMILY_INET};
    if (size > 0) {
        std::memcpy(&message[ct::MSG_ATTRS_OFFSET], input, size);
    }
    decode_exact(message.get(), message_size, table);
    return 0;
}
