// Naming the local process behind a new TCP or UDP flow.
#pragma once

#include <span>

#include "conntrack/flow_event.hpp"

namespace flowscribe::procfs {

inline constexpr const char* PROC_ROOT = "/proc";

// Whether `event` is one the attribution step looks up: a NEW TCP or UDP event with ports and
// at least one local end.
bool wants_owner(const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local);

// For a NEW TCP or UDP event with ports, looks up the source endpoint when `src_is_local`,
// then, if that found nothing, the destination endpoint when `dst_is_local`, under
// `proc_root`. When an owner is found writes " [app:NAME pid:PID]" into `suffix` (bounded by
// its size); otherwise leaves `suffix` as it is.
void attribute_event_under(const char* proc_root, const conntrack::FlowEvent& event,
                           bool src_is_local, bool dst_is_local, std::span<char> suffix);

// attribute_event_under for PROC_ROOT; the attribution step handed to report_event.
void attribute_event(const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local,
                     std::span<char> suffix);

}  // namespace flowscribe::procfs
