// Finding the owner of a local endpoint: its socket table row, then the process holding it.
#include "owner/socket_table.hpp"

#include "owner/process_scan.hpp"
#include "owner/socket_row.hpp"

namespace flowscribe::owner {

// The inode joins two steps, table row then process search; `owner` goes only to the second, so a
// failed first step cannot alter it.
int find_socket_owner(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                      std::uint16_t port, SocketOwner& owner) {
    std::uint64_t inode = 0;
    // A row can match and still carry inode 0, as TIME_WAIT rows do; no descriptor leads to such a
    // socket, so searching processes would be wasted.
    if (!find_socket_inode(proc_root, protocol, address, port, inode) || inode == 0) {
        return 0;
    }
    return find_process_by_socket_inode_indexed(proc_root, inode, owner);
}

bool find_flow_socket_inode(const char* proc_root, std::uint8_t protocol, const FlowEnds& ends,
                            std::uint64_t& inode) {
    if (ends.local_addr != 0) {
        const DiagReply reply = query_flow_socket(protocol, ends);
        // `inode` is written only once both checks pass, so a rejected answer falls through to the
        // table with the caller's value intact.
        if (reply.status == DiagStatus::FOUND && exact_answer_holds(protocol, ends, reply.socket)) {
            inode = reply.socket.inode;
            return true;
        }
    }
    return find_socket_inode(proc_root, protocol, ends.local_addr, ends.local_port, inode);
}

int find_flow_socket_owner(const char* proc_root, std::uint8_t protocol, const FlowEnds& ends,
                           SocketOwner& owner) {
    std::uint64_t inode = 0;
    // True alone is not enough here, since the table fallback may succeed with inode 0.
    if (!find_flow_socket_inode(proc_root, protocol, ends, inode) || inode == 0) {
        return 0;
    }
    return find_process_by_socket_inode_indexed(proc_root, inode, owner);
}

}  // namespace flowscribe::owner
