// One endpoint's owner after the fact: the kernel's exact answer where it is the flow's own
// socket, the listener for a server, the UDP table's row otherwise, then the socket's holder.
#include "owner/endpoint_lookup.hpp"

#include "netlink/wire.hpp"
#include "owner/holder_search.hpp"
#include "owner/recent_owners.hpp"
#include "owner/table_snapshot.hpp"

namespace flowscribe::owner {
namespace {

bool tcp_socket(OwnerState& state, const FlowEnds& ends, Side side, FlowSocket& socket) {
    const DiagReply own = query_flow_socket(state.lookup, netlink::PROTO_TCP, ends);
    if (own.status == DiagStatus::FOUND &&
        exact_answer_holds(netlink::PROTO_TCP, ends, own.socket)) {
        socket = {.inode = own.socket.inode, .holder_must_predate = false};
        return true;
    }
    if (side != Side::DESTINATION || ends.local_addr == 0) {
        return false;
    }
    // The server's end of a connection not accepted yet has no socket of its own: the listener
    // that took it in is the server's. Asked for the local end alone, the kernel gives it.
    const FlowEnds local_end{.local_addr = ends.local_addr, .local_port = ends.local_port};
    const DiagReply listener = query_flow_socket(state.lookup, netlink::PROTO_TCP, local_end);
    if (listener.status != DiagStatus::FOUND || !listens_for(ends, listener.socket)) {
        return false;
    }
    socket = {.inode = listener.socket.inode, .holder_must_predate = true};
    return true;
}

bool udp_socket(OwnerState& state, const FlowEnds& ends, Reach reach, FlowSocket& socket) {
    if (ends.local_addr != 0) {
        const DiagReply own = query_flow_socket(state.lookup, netlink::PROTO_UDP, ends);
        // The kernel's answer is the socket a datagram from the remote end would reach, which
        // is the sender only where no other socket can be on the local end.
        std::uint32_t rows = 0;
        if (own.status == DiagStatus::FOUND &&
            exact_answer_holds(netlink::PROTO_UDP, ends, own.socket) &&
            count_table_rows(state.proc_root, state.tables, ends.local_addr, ends.local_port, reach,
                             rows) &&
            rows == 1) {
            socket = {.inode = own.socket.inode, .holder_must_predate = true};
            return true;
        }
    }
    FlowSocket table{.holder_must_predate = true};
    if (!find_table_inode(state.proc_root, state.tables, ends.local_addr, ends.local_port, reach,
                          table.inode)) {
        return false;
    }
    socket = table;
    return true;
}

}  // namespace

bool find_flow_socket(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends, Side side,
                      Reach reach, FlowSocket& socket) {
    if (protocol == netlink::PROTO_TCP) {
        return tcp_socket(state, ends, side, socket);
    }
    return udp_socket(state, ends, reach, socket);
}

int find_socket_owner(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends, Side side,
                      std::int64_t flow_after_boottime_ns, Reach reach, SocketOwner& owner) {
    FlowSocket socket;
    SocketHolder holder;
    if (!find_flow_socket(state, protocol, ends, side, reach, socket) || socket.inode == 0 ||
        !find_socket_holder(state.proc_root, state.search, socket.inode, reach, holder)) {
        return 0;
    }
    // A process that came after the flow is not its owner, whatever it holds now: a port used
    // again, by a later program, after the flow's own socket closed.
    if (socket.holder_must_predate &&
        !holder_started_by(state.proc_root, state.search.recent, holder, flow_after_boottime_ns)) {
        return 0;
    }
    name_holder(state.proc_root, state.search.recent, holder, owner);
    return 1;
}

}  // namespace flowscribe::owner
