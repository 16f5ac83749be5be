// The steps of naming a flow's owner, behind the face (owner.hpp): the kernel's record, then the
// lookups after the fact as far as a reach allows; and the record's opening for any proc root.
#pragma once

#include <cstdint>

#include "owner/proc/reach.hpp"
#include "owner/proc/socket_owner.hpp"
#include "owner/state.hpp"

namespace flowscribe::owner {

// A flow that the connection tracker reports, as the attribution step reads it: whether it is
// new, its IP protocol number, whether it carries ports, its two ends, addresses in network
// byte order, ports in host order, and its conntrack zone.
struct TrackedFlow {
    bool is_new{false};
    std::uint32_t src_addr{0};
    std::uint32_t dst_addr{0};
    std::uint8_t protocol{0};
    bool has_ports{false};
    std::uint16_t src_port{0};
    std::uint16_t dst_port{0};
    std::uint16_t zone{0};
};

// Whether `flow` is one the attribution step looks up: a new TCP or UDP flow with ports and at
// least one local end.
bool wants_owner(const TrackedFlow& flow, bool src_is_local, bool dst_is_local);

// The kernel's record of the process whose system call started `flow`, for a flow that
// wants_owner chooses with a local source (take_kernel_owner): 1 with its pid and command name
// in `owner`; 0, leaving `owner` untouched, otherwise. Costs a look in memory, no system call.
[[nodiscard]] int recorded_owner(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                                 SocketOwner& owner);

// Whether `flow` is a forwarded one that a process of another namespace of this host may have
// started: a new TCP or UDP flow with ports and no local end.
bool wants_forwarded_owner(const TrackedFlow& flow, bool src_is_local, bool dst_is_local);

// The process of another network namespace of this host (a container's, behind a veth or a
// bridge) that started forwarded `flow`, from the kernel's record taken in that namespace: 1
// with its pid and command name in `owner` when the record's namespace alone owns the flow's
// source; 0, leaving `owner` untouched, otherwise. Without one, the namespaces that own the
// source are looked for (at most once a second, at `now_ns` on the monotonic clock), so that
// the next flows from them are recorded.
[[nodiscard]] int forwarded_owner(OwnerState& state, const TrackedFlow& flow, std::int64_t now_ns,
                                  SocketOwner& owner);

// The lookup after the fact, for a flow that wants_owner chose, as far as `reach` allows:
// the source endpoint when `src_is_local`, then, if it has no socket, the destination endpoint
// when `dst_is_local` (find_socket_owner); the source endpoint's local end is the flow's source
// and its remote end the destination, and the other way round for the destination endpoint.
// Returns 1 with the owner's pid and command name in `owner`; 0, leaving `owner` untouched,
// when there is none. The kernel's record is not asked.
[[nodiscard]] int looked_up_owner(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                                  bool dst_is_local, Reach reach, SocketOwner& owner);

// The attribution step: recorded_owner, and failing that looked_up_owner. Returns 1 with the
// owner's pid and command name in `owner`; 0, leaving `owner` untouched, when there is none or
// the flow is not one to look up. Prints nothing; allocates nothing.
[[nodiscard]] int attribute_event(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                                  bool dst_is_local, Reach reach, SocketOwner& owner);

// Makes `state` (all zero, or closed) ready to look up owners under `proc_root` (normally
// PROC_ROOT), which must stay valid while the record is used, with the UDP table's rows from
// `udp_rows` (the kernel's dump for the live system, the file for a proc tree of files).
void open_owner_state(OwnerState& state, const char* proc_root, RowSource udp_rows);

}  // namespace flowscribe::owner
