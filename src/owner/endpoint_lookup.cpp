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

// The socket the kernel would hand the flow's datagrams, bound to exactly the local end; 0 when
// there is none. It is the sender only where no other socket can be on the local end.
std::uint64_t exact_udp_socket(OwnerState& state, const FlowEnds& ends) {
    if (ends.local_addr == 0) {
        return 0;
    }
    const DiagReply own = query_flow_socket(state.lookup, netlink::PROTO_UDP, ends);
    return own.status == DiagStatus::FOUND &&
                   exact_answer_holds(netlink::PROTO_UDP, ends, own.socket)
               ? own.socket.inode
               : 0;
}

// The UDP table's first row for the local end.
SocketLookup table_udp_socket(OwnerState& state, const FlowEnds& ends, Reach reach,
                              FlowSocket& socket) {
    FlowSocket table{.holder_must_predate = true};
    if (!find_table_inode(state.proc_root, state.tables, ends.local_addr, ends.local_port, reach,
                          table.inode)) {
        return table_read_whole(state.tables) ? SocketLookup::NO_SOCKET : SocketLookup::UNDECIDED;
    }
    socket = table;
    return SocketLookup::FOUND;
}

SocketLookup udp_socket(OwnerState& state, const FlowEnds& ends, Reach reach, FlowSocket& socket) {
    const std::uint64_t exact = exact_udp_socket(state, ends);
    std::uint32_t rows = 0;
    if (exact != 0 && sockets_on_local_end(state, ends, reach, rows) && rows == 1) {
        socket = {.inode = exact, .holder_must_predate = true};
        return SocketLookup::FOUND;
    }
    return table_udp_socket(state, ends, reach, socket);
}

// The owner of the socket a lookup came to, as find_socket_owner names it.
EndpointAnswer socket_owner(OwnerState& state, SocketLookup lookup, const FlowSocket& socket,
                            std::int64_t flow_after_boottime_ns, Reach reach, SocketOwner& owner) {
    switch (lookup) {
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

// A UDP endpoint's owner, as find_flow_socket and socket_owner find it, in another order: the
// holder of the kernel's exact answer, and its start, before the local end's sockets are
// counted. The count is the costliest step, and a holder that made its flow within a tick of
// starting is proven to predate it by the time it has been busy, which bounds its start the
// more tightly the sooner it is read.
EndpointAnswer udp_owner(OwnerState& state, const FlowEnds& ends,
                         std::int64_t flow_after_boottime_ns, Reach reach, SocketOwner& owner) {
    const std::uint64_t exact = exact_udp_socket(state, ends);
    if (exact != 0) {
        SocketHolder holder;
        const bool proven =
            find_socket_holder(state.proc_root, state.search, exact, reach, holder) &&
            holder_started_by(state.proc_root, state.search.recent, holder, flow_after_boottime_ns);
        std::uint32_t rows = 0;
        if (sockets_on_local_end(state, ends, reach, rows) && rows == 1) {
            if (!proven) {
                return EndpointAnswer::UNNAMED;
            }
            name_holder(state.proc_root, state.search.recent, holder, owner);
            return EndpointAnswer::NAMED;
        }
    }
    FlowSocket socket;
    const SocketLookup lookup = table_udp_socket(state, ends, reach, socket);
    return socket_owner(state, lookup, socket, flow_after_boottime_ns, reach, owner);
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
    if (protocol != netlink::PROTO_TCP) {
        return udp_owner(state, ends, flow_after_boottime_ns, reach, owner);
    }
    FlowSocket socket;
    const SocketLookup lookup = tcp_socket(state, ends, side, socket);
    return socket_owner(state, lookup, socket, flow_after_boottime_ns, reach, owner);
}

}  // namespace flowscribe::owner
