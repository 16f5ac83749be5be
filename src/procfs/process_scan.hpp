// Finding the process that holds a socket, by scanning descriptor links under a proc root.
#pragma once

#include <cstdint>

#include "procfs/socket_owner.hpp"

namespace flowscribe::procfs {

// Scans the processes under `proc_root` (normally "/proc") in directory order, and each one's
// descriptor links, for one whose target is "socket:[`inode`]". On a match stores the pid and
// the command name (empty when unreadable) in `owner` and returns 1. Returns 0 and leaves
// `owner` untouched otherwise. Prints nothing; closes everything it opens.
[[nodiscard]] int find_process_by_socket_inode(const char* proc_root, std::uint64_t inode,
                                               SocketOwner& owner);

}  // namespace flowscribe::procfs
