// One endpoint's owner after the fact: the kernel's exact answer where it is the flow's own
// socket, the listener for a server, the UDP table's row otherwise, then the socket's holder.
#include "owner/endpoint_lookup.hpp"

#include "netlink/wire.hpp"
#include "owner/proc/holder_search.hpp"
#include "owner/proc/recent_owners.hpp"
#include "owner/table/table_snapshot.hpp"

namespace flowscribe::owner {
namespace {

// What a refused or failed request leaves: no answer either way.
SocketLookup without_answer(const DiagReply& reply) {
    return reply.status == DiagStatus::NO_SOCKET || reply.status == DiagStatus::FOUND
               ? SocketLookup::NO_SOCKET
               : SocketLookup::UNDECIDED;
}

SocketLookup tcp_socket(OwnerState& state, const FlowEnds& ends, Side side, FlowSocket& socket) {
    const DiagReply own = query_flow_socket(state.lookup, netlink::PROTO_TCP, ends);
    if (own.status == DiagStatus::FOUND &&
        exact_answer_holds(netlink::PROTO_TCP, ends, own.socket)) {
        socket = {.inode = own.socket.inode, .holder_must_predate = false};
        return SocketLookup::FOUND;
    }
    // The kernel answers a flow it holds no connection for with its listener, if any.
    if (side != Side::DESTINATION || ends.local_addr == 0) {
        return without_answer(own);
    }
    // The server's end of a connection not accepted yet has no socket of its own: the listener
    // that took it in is the server's. Asked for the local end alone, the kernel gives it.
    const FlowEnds local_end{.local_addr = ends.local_addr, .local_port = ends.local_port};
    const DiagReply listener = query_flow_socket(state.lookup, netlink::PROTO_TCP, local_end);
    if (listener.status != DiagStatus::FOUND || !listens_for(ends, listener.socket)) {
        return without_answer(listener);
    }
    socket = {.inode = listener.socket.inode, .holder_must_predate = true};
    return SocketLookup::FOUND;
}

// The events of a batch that ask the kernel for one port's sockets before the batch reads the
// whole table once for all the others.
constexpr std::uint32_t END_DUMPS_A_BATCH = 8;

// How many UDP sockets are on the local end of `ends` (its address or the wildcard, its port).
// The first events of a batch ask the kernel for the list of that port's sockets alone (a costly
// step on a host of many sockets, but far less than the whole table); the later ones take the
// batch's one read of the table, which then serves them all.
bool sockets_on_local_end(OwnerState& state, const FlowEnds& ends, Reach reach,
                          std::uint32_t& sockets) {
    if (table_read_whole(state.tables) || state.end_dumps >= END_DUMPS_A_BATCH) {
        return count_table_rows(state.proc_root, state.tables, ends.local_addr, ends.local_port,
                                reach, sockets);
    }
    ++state.end_dumps;
    return allows_costly_steps(reach) &&
           count_local_end_sockets(state.end_dump, netlink::PROTO_UDP, ends.local_addr,
                                   ends.local_port, reach.costly_until, sockets);
}

SocketLookup udp_socket(OwnerState& state, const FlowEnds& ends, Reach reach, FlowSocket& socket) {
    if (ends.local_addr != 0) {
        const DiagReply own = query_flow_socket(state.lookup, netlink::PROTO_UDP, ends);
        // The kernel's answer is the socket a datagram from the remote end would reach, which
        // is the sender only where no other socket can be on the local end.
        std::uint32_t rows = 0;
        if (own.status == DiagStatus::FOUND &&
            exact_answer_holds(netlink::PROTO_UDP, ends, own.socket) &&
            sockets_on_local_end(state, ends, reach, rows) && rows == 1) {
            socket = {.inode = own.socket.inode, .holder_must_predate = true};
            return SocketLookup::FOUND;
        }
    }
    FlowSocket table{.holder_must_predate = true};
    if (!find_table_inode(state.proc_root, state.tables, ends.local_addr, ends.local_port, reach,
                          table.inode)) {
        return table_read_whole(state.tables) ? SocketLookup::NO_SOCKET : SocketLookup::UNDECIDED;
    }
    socket = table;
    return SocketLookup::FOUND;
}

}  // namespace

SocketLookup find_flow_socket(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends,
                              Side side, Reach reach, FlowSocket& socket) {
    if (protocol == netlink::PROTO_TCP) {
        return tcp_socket(state, ends, side, socket);
    }
    return udp_socket(state, ends, reach, socket);
}

EndpointAnswer find_socket_owner(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends,
                                 Side side, std::int64_t flow_after_boottime_ns, Reach reach,
                                 SocketOwner& owner) {
    FlowSocket socket;
    switch (find_flow_socket(state, protocol, ends, side, reach, socket)) {
        case SocketLookup::FOUND:
            break;
        case SocketLookup::NO_SOCKET:
            return EndpointAnswer::NO_SOCKET;
        case SocketLookup::UNDECIDED:
            return EndpointAnswer::UNNAMED;
    }
    SocketHolder holder;
    if (socket.inode == 0 ||
        !find_socket_holder(state.proc_root, state.search, socket.inode, reach, holder)) {
        return EndpointAnswer::UNNAMED;
    }
    // A process that came after the flow is not its owner, whatever it holds now: a port used
    // again, by a later program, after the flow's own socket closed.
    if (socket.holder_must_predate &&
        !holder_started_by(state.proc_root, state.search.recent, holder, flow_after_boottime_ns)) {
        return EndpointAnswer::UNNAMED;
    }
    name_holder(state.proc_root, state.search.recent, holder, owner);
    return EndpointAnswer::NAMED;
}

}  // namespace flowscribe::owner
