// Finding the process that holds a socket, by scanning descriptor links under a proc root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

// The slots of the indexed lookup's index: room for the sockets of a busy host, 49152 (three
// quarters of the slots), in 1.5 MiB of zeroed static storage that is resident only where
// entries have been written.
inline constexpr std::size_t SOCKET_INDEX_SLOTS = 65536;

// Scans the processes under `proc_root` (normally "/proc") in directory order, and each one's
// descriptor links, for one whose target is "socket:[`inode`]". On a match stores the pid and
// the command name (empty when unreadable) in `owner` and returns 1. Returns 0 and leaves
// `owner` untouched otherwise. Prints nothing; closes everything it opens.
[[nodiscard]] int find_process_by_socket_inode(const char* proc_root, std::uint64_t inode,
                                               SocketOwner& owner);

// As find_process_by_socket_inode, with the same results and rules, but keeping between calls
// an index from socket inode to the process and descriptor that held it. A socket found in the
// index is believed only once its descriptor link under `proc_root` still names it, and its
// command name is read afresh; otherwise the index forgets it and the lookup scans. A scan
// looks first at the processes that owned the latest sockets found, then at the rest of the
// listing, each process once, and enters every socket descriptor it passes, each under the
// first holder in the listing's order that it met. So a socket that no process holds costs one
// scan. Where several processes hold a socket, the answer may be a later holder than the first
// one listed: when the earlier one began to hold it after it was entered, when a recent owner
// holds it, or when an entered holder's pid has passed to a thread of another holder. When
// the index fills, the next scan empties it first. The index serves one root at a time; a call
// with another root empties it. A root name of 4352 bytes or more is only scanned. Prints
// nothing; closes what it opens; allocates nothing.
[[nodiscard]] int find_process_by_socket_inode_indexed(const char* proc_root, std::uint64_t inode,
                                                       SocketOwner& owner);

}  // namespace flowscribe::owner
