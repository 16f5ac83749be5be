// The text of one event line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "conntrack/flow_event.hpp"
#include "report/direction.hpp"

namespace flowscribe::report {

inline constexpr std::size_t TIME_STAMP_SIZE = 32;
inline constexpr std::size_t APP_SUFFIX_SIZE = 128;
inline constexpr std::size_t EVENT_LINE_SIZE = 512;

// "TCP", "UDP", "ICMP", or "OTHER" for every other number.
const char* protocol_name(std::uint8_t protocol);

// "NEW   " or "DESTROY".
const char* kind_label(conntrack::EventKind kind);

// Writes `when` as local time, "%Y-%m-%d %H:%M:%S", into `out`; always leaves a terminated
// text of at most 31 characters.
void format_time_stamp(std::time_t when, std::span<char, TIME_STAMP_SIZE> out);

// Builds the event line (without its newline) for `event` with the given direction, time stamp
// text and application suffix, choosing the ICMP, ports or generic format. Returns its length;
// `line` holds it terminated.
std::size_t format_event_line(const conntrack::FlowEvent& event,
                              const Classification& classification, const char* time_stamp,
                              const char* suffix, std::span<char, EVENT_LINE_SIZE> line);

// The time stamp text of `now`, as format_time_stamp writes it, kept from one call to the next
// while the second and the local time zone stay the same. Valid until the calling thread's next
// call; each thread keeps its own.
const char* current_time_stamp(std::time_t now);

}  // namespace flowscribe::report
