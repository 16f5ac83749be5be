// The owner of one local endpoint of a flow: the flow's own socket, asked of the kernel, or the
// socket table's row for the endpoint, and the process that holds that socket.
#pragma once

#include <cstdint>

#include "owner/exact_lookup.hpp"
#include "owner/owner_state.hpp"
#include "owner/reach.hpp"
#include "owner/socket_index.hpp"
#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

// The socket whose holder names a flow's owner: its inode (0 when the table's row has none),
// and its holder when that was found on the way.
struct FlowSocket {
    std::uint64_t inode{0};
    bool held{false};
    SocketHolder holder{};
};

// The socket of the flow `ends` (seen from its local end) under `protocol`, asking the kernel
// first for the flow's own socket (query_flow_socket):
// - TCP: the connection of exactly these four ends, when it has an inode; one that its server
//   has not accepted yet is waited for (wait_for_accept), while `reach` allows costly steps.
// - UDP: the socket the kernel would hand the flow's datagrams, bound to exactly the local end,
//   when it is the only socket that can be on that address and port (udp_port_sharing).
// In every other case (nothing found, a listener, TIME_WAIT, a wildcard socket, a UDP port that
// may be shared, a kernel that refuses or lacks the lookup) the answer is the socket table's
// first row for the local end, from the batch's read of the table (find_table_inode). Holders
// are looked for with `reach`. Returns true with the socket in `socket`; false, leaving it as
// it is, when there is no answer.
[[nodiscard]] bool find_flow_socket(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends,
                                    Reach reach, FlowSocket& socket);

// The owner of the local endpoint of `ends` under `protocol`: find_flow_socket, then that
// socket's holder (find_socket_holder with `reach`), named with its pid and command name.
// Returns 1 with them in `owner`; 0, leaving `owner` untouched, when there is no socket, its
// inode is 0 or no holder is found. Prints nothing.
[[nodiscard]] int find_socket_owner(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends,
                                    Reach reach, SocketOwner& owner);

}  // namespace flowscribe::owner
