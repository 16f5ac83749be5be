// Building the text of each event line and reporting the event.
#include "report/event_line.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>

#include "conntrack/wire.hpp"
#include "report/event_log.hpp"

namespace flowscribe::report {

namespace {

static_assert(ADDRESS_TEXT_SIZE == INET_ADDRSTRLEN);

using conntrack::PROTO_ICMP;
using conntrack::PROTO_TCP;
using conntrack::PROTO_UDP;

using AddressText = std::array<char, ADDRESS_TEXT_SIZE>;

// Dotted-quad text of `address` (network byte order); an IPv4 text always fits 16 bytes.
void format_address(std::uint32_t address, AddressText& text) {
    in_addr value{};
    value.s_addr = address;
    inet_ntop(AF_INET, &value, text.data(), static_cast<socklen_t>(text.size()));
}

}  // namespace

const char* protocol_name(std::uint8_t protocol) {
    switch (protocol) {
        case PROTO_TCP:
            return "TCP";
        case PROTO_UDP:
            return "UDP";
        case PROTO_ICMP:
            return "ICMP";
        default:
            return "OTHER";
    }
}

const char* kind_label(conntrack::EventKind kind) {
    return kind == conntrack::EventKind::DESTROY ? "DESTROY" : "NEW   ";
}

void format_time_stamp(std::time_t when, std::span<char, TIME_STAMP_SIZE> out) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(out.data(), out.size(), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        // A time that has no local form still gives a stamp of the usual shape.
        std::snprintf(out.data(), out.size(), "0000-00-00 00:00:00");
    }
}

void format_event_line(const conntrack::FlowEvent& event, const Classification& classification,
                       const char* time_stamp, const char* suffix,
                       std::span<char, EVENT_LINE_SIZE> line) {
    AddressText src_text{};
    AddressText dst_text{};
    format_address(event.src_addr, src_text);
    format_address(event.dst_addr, dst_text);
    const char* kind = kind_label(event.kind);
    const char* label = direction_label(classification.direction);
    const char* arrow = direction_arrow(classification.direction);
    const char* protocol = protocol_name(event.protocol);
    // The longest line is far below the buffer, so the bounded writes never cut.
    if (event.protocol == PROTO_ICMP && event.has_icmp_type) {
        std::snprintf(line.data(), line.size(), "[%s] [%s] [%s] %s %s %s %s [type=%u code=%u]%s",
                      time_stamp, kind, label, protocol, src_text.data(), arrow, dst_text.data(),
                      static_cast<unsigned>(event.icmp_type),
                      static_cast<unsigned>(event.icmp_code), suffix);
    } else if ((event.protocol == PROTO_TCP || event.protocol == PROTO_UDP) && event.has_ports) {
        std::snprintf(line.data(), line.size(), "[%s] [%s] [%s] %s %s:%u %s %s:%u%s", time_stamp,
                      kind, label, protocol, src_text.data(), static_cast<unsigned>(event.src_port),
                      arrow, dst_text.data(), static_cast<unsigned>(event.dst_port), suffix);
    } else {
        std::snprintf(line.data(), line.size(), "[%s] [%s] [%s] %s(%u) %s %s %s%s", time_stamp,
                      kind, label, protocol, static_cast<unsigned>(event.protocol), src_text.data(),
                      arrow, dst_text.data(), suffix);
    }
}

void report_event(const conntrack::FlowEvent& event, const LocalAddressTable& table,
                  AttributionStep attribute) {
    const Classification classification = classify_direction(event, table);

    // Cleared for every event, so no suffix carries over from an earlier one.
    std::array<char, APP_SUFFIX_SIZE> suffix{};
    if (attribute != nullptr) {
        attribute(event, classification.src_is_local, classification.dst_is_local, suffix);
        suffix.back() = '\0';  // the line never reads past the buffer, whatever the step wrote
    }

    // Taken only now: the stamp shows when the line was built, after a slow lookup too.
    std::array<char, TIME_STAMP_SIZE> time_stamp{};
    format_time_stamp(std::time(nullptr), time_stamp);

    std::array<char, EVENT_LINE_SIZE> line{};
    format_event_line(event, classification, time_stamp.data(), suffix.data(), line);
    write_event_line(line.data());
}

}  // namespace flowscribe::report
