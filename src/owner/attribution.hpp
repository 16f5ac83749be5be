// Naming the local process behind a new TCP or UDP flow: what the daemon asks of the owner
// lookups, and the record it keeps for them.
#pragma once

#include <cstdint>

#include "owner/owner_state.hpp"
#include "owner/reach.hpp"
#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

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

// The attribution step: for a flow that wants_owner chooses, looks up the source endpoint when
// `src_is_local`, then, if that found nothing, the destination endpoint when `dst_is_local`
// (find_socket_owner with `reach`); the source endpoint's local end is the flow's source and its
// remote end the destination, and the other way round for the destination endpoint. Returns 1
// with the owner's pid and command name in `owner`; 0, leaving `owner` untouched, when there is
// none or the flow is not one to look up. Prints nothing; allocates nothing.
[[nodiscard]] int attribute_event(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                                  bool dst_is_local, Reach reach, SocketOwner& owner);

// Makes `state` (all zero, or closed) ready to look up owners under `proc_root` (normally
// PROC_ROOT), which must stay valid while the record is used.
void open_owner_state(OwnerState& state, const char* proc_root);

// Starts a new batch of events: the socket tables are read at most once a batch (their first
// row for each local end is the same answer for every flow of the batch, all of whose events
// arrived before the table was read), each only as far as the batch's flows need.
void start_owner_batch(OwnerState& state);

// Closes what `state` keeps open (the kernel lookup's socket, the recent owners' comm files and
// pidfds, a socket table being read); the record can be used again, and opens them afresh.
void close_owner_state(OwnerState& state);

}  // namespace flowscribe::owner
