// Finding the owner of a local endpoint: its socket table row, then the process holding it.
#include "procfs/socket_table.hpp"

#include "procfs/process_scan.hpp"
#include "procfs/socket_row.hpp"

namespace flowscribe::procfs {

int find_socket_owner(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                      std::uint16_t port, SocketOwner& owner) {
    std::uint64_t inode = 0;
    if (!find_socket_inode(proc_root, protocol, address, port, inode) || inode == 0) {
        return 0;
    }
    return find_process_by_socket_inode(proc_root, inode, owner);
}

}  // namespace flowscribe::procfs
