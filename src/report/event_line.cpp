// Building the text of each event line.
#include "report/event_line.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "netlink/wire.hpp"
#include "report/line_writer.hpp"

namespace flowscribe::report {

namespace {

using netlink::PROTO_ICMP;
using netlink::PROTO_TCP;
using netlink::PROTO_UDP;

// "SRC ARROW DST", each address with ":PORT" after it when `with_ports`.
void append_ends(LineWriter& writer, const conntrack::FlowEvent& event, const char* arrow,
                 bool with_ports) {
    append_ipv4(writer, event.src_addr);
    if (with_ports) {
        append_text(writer, ":");
        append_decimal(writer, event.src_port);
    }
    append_text(writer, " ");
    append_c_text(writer, arrow);
    append_text(writer, " ");
    append_ipv4(writer, event.dst_addr);
    if (with_ports) {
        append_text(writer, ":");
        append_decimal(writer, event.dst_port);
    }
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

std::size_t format_event_line(const conntrack::FlowEvent& event,
                              const Classification& classification, const char* time_stamp,
                              const char* suffix, std::span<char, EVENT_LINE_SIZE> line) {
    // The longest line is far below the buffer, so the bounded writes never cut.
    LineWriter writer = start_line(line);
    append_text(writer, "[");
    append_c_text(writer, time_stamp);
    append_text(writer, "] [");
    append_c_text(writer, kind_label(event.kind));
    append_text(writer, "] [");
    append_c_text(writer, direction_label(classification.direction));
    append_text(writer, "] ");
    append_c_text(writer, protocol_name(event.protocol));
    const char* arrow = direction_arrow(classification.direction);
    if (event.protocol == PROTO_ICMP && event.has_icmp_type) {
        // " %s %s %s [type=%u code=%u]"
        append_text(writer, " ");
        append_ends(writer, event, arrow, false);
        append_text(writer, " [type=");
        append_decimal(writer, event.icmp_type);
        append_text(writer, " code=");
        append_decimal(writer, event.icmp_code);
        append_text(writer, "]");
    } else if ((event.protocol == PROTO_TCP || event.protocol == PROTO_UDP) && event.has_ports) {
        // " %s:%u %s %s:%u"
        append_text(writer, " ");
        append_ends(writer, event, arrow, true);
    } else {
        // "(%u) %s %s %s"
        append_text(writer, "(");
        append_decimal(writer, event.protocol);
        append_text(writer, ") ");
        append_ends(writer, event, arrow, false);
    }
    append_c_text(writer, suffix);
    return writer.length;
}

const char* current_time_stamp(std::time_t now) {
    // localtime_r takes a lock and walks the zone rules; the text changes once a second. A
    // tzset() meanwhile changes the zone globals, and local time follows it, so the stamp does.
    struct StampCache {
        std::array<char, TIME_STAMP_SIZE> text{};
        std::time_t second{-1};
        long zone_offset{0};
        int zone_daylight{0};
        const char* zone_name{nullptr};
        const char* zone_dst_name{nullptr};
    };
    // One for each thread that reports events: the text handed back stays its caller's.
    thread_local StampCache cache;
    if (now != cache.second || timezone != cache.zone_offset || daylight != cache.zone_daylight ||
        tzname[0] != cache.zone_name || tzname[1] != cache.zone_dst_name) {
        format_time_stamp(now, cache.text);
        cache = StampCache{cache.text, now, timezone, daylight, tzname[0], tzname[1]};
    }
    return cache.text.data();
}

}  // namespace flowscribe::report
