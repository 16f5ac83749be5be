// Naming the local process behind a new TCP or UDP flow.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "conntrack/flow_event.hpp"
#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

inline constexpr const char* PROC_ROOT = "/proc";

// Whether `event` is one the attribution step looks up: a NEW TCP or UDP event with ports and
// at least one local end.
bool wants_owner(const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local);

// `name` (a command name of at most 63 bytes, terminated) as the suffix shows it: each C0 or C1
// control, DEL and bidirectional control as one '?', each byte of malformed UTF-8 as one '?',
// printable UTF-8 as it is. The result is terminated and never longer than `name`.
std::array<char, COMMAND_NAME_SIZE> shown_name(const char* name);

// How an endpoint's socket is found: by the socket table alone (find_socket_owner), or by the
// kernel's exact lookup of the flow with the table as its fall-back (find_flow_socket_owner;
// its answers come from the live kernel, so only with the real "/proc").
enum class SocketLookup : std::uint8_t { TABLE, EXACT_THEN_TABLE };

// For a NEW TCP or UDP event with ports, looks up the source endpoint when `src_is_local`,
// then, if that found nothing, the destination endpoint when `dst_is_local`, under
// `proc_root`, finding each socket as `lookup` says; the source endpoint's local end is the
// event's source and its remote end the destination, and the other way round for the
// destination endpoint. When an owner is found writes " [app:NAME pid:PID]" into `suffix`
// (bounded by its size); otherwise leaves `suffix` as it is.
void attribute_event_using(SocketLookup lookup, const char* proc_root,
                           const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local,
                           std::span<char> suffix);

// attribute_event_using with the socket table alone: everything read under `proc_root`.
void attribute_event_under(const char* proc_root, const conntrack::FlowEvent& event,
                           bool src_is_local, bool dst_is_local, std::span<char> suffix);

// attribute_event_using with the exact lookup under PROC_ROOT; the attribution step handed to
// report_event. Keeps the exact lookup's netlink socket open between events (see
// close_diag_socket).
void attribute_event(const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local,
                     std::span<char> suffix);

}  // namespace flowscribe::owner
