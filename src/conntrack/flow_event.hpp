// One decoded conntrack event, as the decoder hands it to reporting and attribution.
#pragma once

#include <cstdint>

namespace flowscribe::conntrack {

enum class EventKind : std::uint8_t { NEW, DESTROY };

// All values come from one tuple of the message: the original direction, or the reply
// direction when the message carries no original tuple.
struct FlowEvent {
    EventKind kind{EventKind::NEW};
    std::uint32_t src_addr{0};  // network byte order, as on the wire; 0 when absent
    std::uint32_t dst_addr{0};  // network byte order, as on the wire; 0 when absent
    std::uint8_t protocol{0};   // IP protocol number; 0 when the message carries none
    bool has_ports{false};      // TCP or UDP, and the tuple carries a source port
    std::uint16_t src_port{0};  // host byte order
    std::uint16_t dst_port{0};  // host byte order; filled even when `has_ports` is false
    bool has_icmp_type{false};  // ICMP, and the tuple carries a type
    std::uint8_t icmp_type{0};
    std::uint8_t icmp_code{0};  // filled even when `has_icmp_type` is false
    std::uint16_t zone{0};      // the conntrack zone's id, host byte order; 0 when absent

    friend bool operator==(const FlowEvent&, const FlowEvent&) = default;
};

}  // namespace flowscribe::conntrack
