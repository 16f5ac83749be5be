// The event line as the line grammar states it, built with snprintf and inet_ntop: the reference
// that the tests and the fuzz targets hold the line writers to, byte for byte.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <string>

#include "conntrack/flow_event.hpp"
#include "report/direction.hpp"

namespace flowscribe::test_support {

inline std::string address_text(std::uint32_t address) {
    // INET_ADDRSTRLEN covers the longest dotted quad, 15 characters, plus the terminator.
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &address, text.data(), text.size());
    return text.data();
}

inline const char* reference_protocol_name(std::uint8_t protocol) {
    switch (protocol) {
        case 6:
            return "TCP";
        case 17:
            return "UDP";
        case 1:
            return "ICMP";
        default:
            return "OTHER";
    }
}

// Labels are padded to four characters so the columns after them line up; the trailing spaces
// count in a byte-for-byte comparison.
inline const char* reference_label(report::Direction direction) {
    switch (direction) {
        case report::Direction::LOOP:
            return "LOOP";
        case report::Direction::OUT:
            return "OUT ";
        case report::Direction::IN:
            return "IN  ";
        default:
            return "FWD ";
    }
}

// Only the arrow varies with direction: the source address stays on the left even for IN, which
// prints as "src <== dst".
inline const char* reference_arrow(report::Direction direction) {
    switch (direction) {
        case report::Direction::LOOP:
            return "<=>";
        case report::Direction::OUT:
            return "==>";
        case report::Direction::IN:
            return "<==";
        default:
            return "-->";
    }
}

// The line for `event` in the ICMP, ports or generic format, the first rule that holds winning.
inline std::string reference_line(const conntrack::FlowEvent& event, report::Direction direction,
                                  const char* stamp, const char* suffix) {
    // Any kind other than DESTROY prints as NEW, padded to the same seven characters.
    const char* kind = event.kind == conntrack::EventKind::DESTROY ? "DESTROY" : "NEW   ";
    const std::string src = address_text(event.src_addr);
    const std::string dst = address_text(event.dst_addr);
    const char* label = reference_label(direction);
    const char* arrow = reference_arrow(direction);
    const char* name = reference_protocol_name(event.protocol);
    // snprintf cuts the line at 511 characters plus the terminator, so a long stamp or suffix can
    // lose its tail here.
    std::array<char, 512> line{};
    // The protocol number alone is not enough: ICMP without a type falls through to the generic
    // format and prints as "ICMP(1)", just as TCP without ports prints as "TCP(6)".
    if (event.protocol == 1 && event.has_icmp_type) {
        // The braces give %u the unsigned argument it expects and reject a narrowing conversion at
        // compile time.
        std::snprintf(line.data(), line.size(), "[%s] [%s] [%s] %s %s %s %s [type=%u code=%u]%s",
                      stamp, kind, label, name, src.c_str(), arrow, dst.c_str(),
                      unsigned{event.icmp_type}, unsigned{event.icmp_code}, suffix);
    } else if ((event.protocol == 6 || event.protocol == 17) && event.has_ports) {
        std::snprintf(line.data(), line.size(), "[%s] [%s] [%s] %s %s:%u %s %s:%u%s", stamp, kind,
                      label, name, src.c_str(), unsigned{event.src_port}, arrow, dst.c_str(),
                      unsigned{event.dst_port}, suffix);
    } else {
        // The number keeps unnamed protocols apart, so 47 prints as "OTHER(47)". The suffix
        // follows the address directly, so any separating space must come with it.
        std::snprintf(line.data(), line.size(), "[%s] [%s] [%s] %s(%u) %s %s %s%s", stamp, kind,
                      label, name, unsigned{event.protocol}, src.c_str(), arrow, dst.c_str(),
                      suffix);
    }
    return line.data();
}

}  // namespace flowscribe::test_support
