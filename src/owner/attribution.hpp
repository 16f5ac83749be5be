// Naming the local process behind a new TCP or UDP flow.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "owner/exact_lookup.hpp"
#include "owner/process_scan.hpp"
#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

inline constexpr const char* PROC_ROOT = "/proc";

// A flow that the connection tracker reports, as the attribution step reads it: whether it is
// new, its IP protocol number, whether it carries ports, and its two ends, addresses in network
// byte order, ports in host order.
struct TrackedFlow {
    bool is_new{false};
    std::uint32_t src_addr{0};
    std::uint32_t dst_addr{0};
    std::uint8_t protocol{0};
    bool has_ports{false};
    std::uint16_t src_port{0};
    std::uint16_t dst_port{0};
};

// Whether `flow` is one the attribution step looks up: a new TCP or UDP flow with ports and at
// least one local end.
bool wants_owner(const TrackedFlow& flow, bool src_is_local, bool dst_is_local);

// `name` (a command name of at most 63 bytes, terminated) as the suffix shows it: each C0 or C1
// control, DEL and bidirectional control as one '?', each byte of malformed UTF-8 as one '?',
// printable UTF-8 as it is. The result is terminated and never longer than `name`.
std::array<char, COMMAND_NAME_SIZE> shown_name(const char* name);

// How an endpoint's socket is found: by the socket table alone (find_socket_owner), or by the
// kernel's exact lookup of the flow with the table as its fall-back (find_flow_socket_owner;
// its answers come from the live kernel, so only with the real "/proc").
enum class SocketLookup : std::uint8_t { TABLE, EXACT_THEN_TABLE };

// Looks up the local endpoint `address` (network byte order) : `port` (host byte order) in the
// socket table under `proc_root` (find_socket_inode: the first matching row decides), then the
// process holding that row's socket (find_socket_holder, FULL), and stores its pid and command
// name in `owner`. Returns 1 when found; 0, leaving `owner` untouched, for no row, an inode of 0
// or no holder. Prints nothing.
[[nodiscard]] int find_socket_owner(const char* proc_root, std::uint8_t protocol,
                                    std::uint32_t address, std::uint16_t port, SocketOwner& owner);

// The socket whose holder names a flow's owner: its inode (0 when the table's row has none),
// whether the kernel's exact lookup gave it, and its holder when that was found on the way.
struct FlowSocket {
    std::uint64_t inode{0};
    bool from_kernel{false};
    bool held{false};
    SocketHolder holder{};
};

// The socket of the flow `ends` (seen from its local end) under `protocol`, asking the kernel
// first for the flow's own socket (query_flow_socket):
// - TCP: the connection of exactly these four ends, when it has an inode; one that its server
//   has not accepted yet is waited for (wait_for_accept), with FULL reach only.
// - UDP: the socket the kernel would hand the flow's datagrams, bound to exactly the local end,
//   when it is the only socket that can be on that address and port (udp_port_sharing).
// In every other case (nothing found, a listener, TIME_WAIT, a wildcard socket, a UDP port that
// may be shared, a kernel that refuses or lacks the lookup) the answer is the table's first row
// for the local end (find_socket_inode), with FULL reach only: the table read costs
// milliseconds. Holders are looked for with `reach`. Returns true with the socket in `socket`;
// false, leaving it as it is, when there is no answer.
[[nodiscard]] bool find_flow_socket(const char* proc_root, std::uint8_t protocol,
                                    const FlowEnds& ends, Reach reach, FlowSocket& socket);

// find_flow_socket, then that socket's holder (find_socket_holder with `reach`). Returns 1
// with the pid and command name in `owner`, else 0, leaving `owner` untouched.
[[nodiscard]] int find_flow_socket_owner(const char* proc_root, std::uint8_t protocol,
                                         const FlowEnds& ends, Reach reach, SocketOwner& owner);

// The attribution step for a flow that wants_owner has chosen: looks up the source endpoint
// when `src_is_local`, then, if that found nothing, the destination endpoint when
// `dst_is_local`, under `proc_root`, finding each socket as `lookup` says and its holder with
// `reach`; the source endpoint's local end is the flow's source and its remote end the
// destination, and the other way round for the destination endpoint. When an owner is found
// writes " [app:NAME pid:PID]" into `suffix` (bounded by its size), the name as shown_name shows
// it; otherwise leaves `suffix` as it is.
void attribute_flow(SocketLookup lookup, Reach reach, const char* proc_root,
                    const TrackedFlow& flow, bool src_is_local, bool dst_is_local,
                    std::span<char> suffix);

// attribute_flow for a flow that wants_owner chooses; leaves `suffix` as it is for any other.
void attribute_event_using(SocketLookup lookup, Reach reach, const char* proc_root,
                           const TrackedFlow& flow, bool src_is_local, bool dst_is_local,
                           std::span<char> suffix);

// attribute_event_using with the socket table alone, FULL: everything read under `proc_root`.
void attribute_event_under(const char* proc_root, const TrackedFlow& flow, bool src_is_local,
                           bool dst_is_local, std::span<char> suffix);

// attribute_event_using with the exact lookup under PROC_ROOT, FULL. Keeps the exact lookup's
// netlink socket open between events (see close_diag_socket).
void attribute_event(const TrackedFlow& flow, bool src_is_local, bool dst_is_local,
                     std::span<char> suffix);

}  // namespace flowscribe::owner
