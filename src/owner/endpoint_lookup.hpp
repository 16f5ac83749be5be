// The owner of one local endpoint of a flow, looked up after the fact: the flow's own socket,
// asked of the kernel, or for the server's end its listener, or the UDP table's row for the
// endpoint; then the process that holds that socket, where it can be told to be the flow's.
#pragma once

#include <cstdint>

#include "owner/diag/exact_lookup.hpp"
#include "owner/proc/reach.hpp"
#include "owner/proc/socket_index.hpp"
#include "owner/proc/socket_owner.hpp"
#include "owner/state.hpp"

namespace flowscribe::owner {

// Which end of the flow the endpoint is: the source (the side that sent the flow's first
// packet) or the destination (for TCP, the server's side).
enum class Side : std::uint8_t { SOURCE, DESTINATION };

// The socket whose holder names a flow's owner, and whether that holder must have started
// before the flow did for its answer to stand (a socket that is not the flow's own, or not
// surely: a listener, a UDP socket on a port that a later process may have bound again).
struct FlowSocket {
    std::uint64_t inode{0};
    bool holder_must_predate{false};
};

// What a lookup of an endpoint's socket came to: the socket; none, so the flow's other end may
// answer; or no answer, where the kernel refused or `reach` ran out before the table's end.
enum class SocketLookup : std::uint8_t { FOUND, NO_SOCKET, UNDECIDED };

// The socket of the flow `ends` (seen from the endpoint, its local end) under `protocol`:
// - TCP: the connection of exactly these four ends, asked of the kernel, when it has an inode;
//   for the destination endpoint, failing that (a connection its server has not accepted yet,
//   or one already gone), the listener that takes connections to the local end.
// - UDP: the socket the kernel would hand the flow's datagrams, bound to exactly the local end,
//   when the batch's read of the UDP table shows no other socket that can be on that end; else
//   the table's first row for the local end (find_table_inode). A socket bound to the wildcard
//   address is never the answer.
// TCP never takes another connection's row: an unnamed flow is better than a wrong one. FOUND
// with the socket in `socket`; otherwise `socket` is left as it is.
[[nodiscard]] SocketLookup find_flow_socket(OwnerState& state, std::uint8_t protocol,
                                            const FlowEnds& ends, Side side, Reach reach,
                                            FlowSocket& socket);

// What a lookup of an endpoint's owner came to: its owner; no socket, so the flow's other end
// may answer; or a socket (or maybe one) whose owner is not told.
enum class EndpointAnswer : std::uint8_t { NAMED, NO_SOCKET, UNNAMED };

// The owner of the endpoint: find_flow_socket, then the process holding that socket
// (find_socket_holder with `reach`), which, where the socket is not surely the flow's own, must
// have started before the flow (before `flow_after_boottime_ns`, on the boot-time clock: when
// the event socket's queue was last seen empty before the flow's event). For UDP, the holder of
// the kernel's exact answer and its start are looked at before the local end's sockets are
// counted, the costliest step, so that a fresh holder's busy time is read as soon as may be
// (holder_started_by). NAMED with its pid and
// command name in `owner`; otherwise `owner` is left untouched. Prints nothing.
[[nodiscard]] EndpointAnswer find_socket_owner(OwnerState& state, std::uint8_t protocol,
                                               const FlowEnds& ends, Side side,
                                               std::int64_t flow_after_boottime_ns, Reach reach,
                                               SocketOwner& owner);

}  // namespace flowscribe::owner
