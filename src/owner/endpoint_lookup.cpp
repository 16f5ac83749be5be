// One endpoint's owner: the kernel's exact answer where it is the flow's own socket, else the
// socket table's row, then the socket's holder.
#include "owner/endpoint_lookup.hpp"

#include "netlink/wire.hpp"
#include "owner/holder_search.hpp"
#include "owner/recent_owners.hpp"
#include "owner/table_snapshot.hpp"

namespace flowscribe::owner {
namespace {

// The flow's own socket as the kernel's exact lookup gives it, when that is the answer; false
// when the table has to answer instead.
bool exact_socket(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends, Reach reach,
                  FlowSocket& socket) {
    const DiagReply reply = query_flow_socket(state.lookup, protocol, ends);
    if (reply.status != DiagStatus::FOUND) {
        return false;
    }
    socket.inode = reply.socket.inode;
    if (protocol == netlink::PROTO_TCP) {
        return exact_answer_holds(protocol, ends, reply.socket) ||
               (allows_costly_steps(reach) && awaits_accept(ends, reply.socket) &&
                wait_for_accept(state.lookup, ends, reach.costly_until_ns, socket.inode));
    }
    if (!exact_answer_holds(protocol, ends, reply.socket)) {
        return false;
    }
    // A UDP port that other sockets may share: which of them sent is for the table to say. The
    // holder the index remembers is checked by the same question, which saves reading its link.
    // (pidfd_open refuses a thread's id, so a thread given a holder's number is never taken
    // for it.)
    const auto sharing_of_holder = [&] {
        return udp_port_sharing(holder_pidfd(state.search.recent, socket.holder), socket.holder.fd,
                                socket.inode);
    };
    PortSharing sharing = PortSharing::UNKNOWN;
    if (remembered_holder(state.search, socket.inode, socket.holder)) {
        sharing = sharing_of_holder();
        if (sharing != PortSharing::UNKNOWN) {
            note_holder(state.search, socket.holder);
        }
    }
    if (sharing == PortSharing::UNKNOWN &&
        find_socket_holder(state.proc_root, state.search, socket.inode, reach, socket.holder)) {
        sharing = sharing_of_holder();
    }
    socket.held = sharing == PortSharing::UNSHARED;
    return socket.held;
}

}  // namespace

bool find_flow_socket(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends, Reach reach,
                      FlowSocket& socket) {
    FlowSocket exact;
    if (ends.local_addr != 0 && exact_socket(state, protocol, ends, reach, exact)) {
        socket = exact;
        return true;
    }
    FlowSocket table;
    if (!find_table_inode(state.proc_root, state.tables, protocol, ends.local_addr, ends.local_port,
                          reach, table.inode)) {
        return false;
    }
    socket = table;
    return true;
}

int find_socket_owner(OwnerState& state, std::uint8_t protocol, const FlowEnds& ends, Reach reach,
                      SocketOwner& owner) {
    FlowSocket socket;
    if (!find_flow_socket(state, protocol, ends, reach, socket) || socket.inode == 0 ||
        (!socket.held &&
         !find_socket_holder(state.proc_root, state.search, socket.inode, reach, socket.holder))) {
        return 0;
    }
    name_holder(state.proc_root, state.search.recent, socket.holder, owner);
    return 1;
}

}  // namespace flowscribe::owner
