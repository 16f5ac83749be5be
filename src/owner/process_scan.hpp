// Finding the process that holds a socket, by scanning descriptor links under a proc root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "owner/reach.hpp"
#include "owner/socket_index.hpp"
#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

// The slots of the holder search's index: room for the sockets of a busy host, 49152 (three
// quarters of the slots), in 1.5 MiB of zeroed static storage that is resident only where
// entries have been written.
inline constexpr std::size_t SOCKET_INDEX_SLOTS = 65536;

// The newest processes a QUICK search looks at after the recent owners.
inline constexpr std::size_t QUICK_NEWEST_PROCESSES = 32;

// Scans the processes under `proc_root` (normally "/proc") in directory order, and each one's
// descriptor links, for one whose target is "socket:[`inode`]". On a match stores the pid and
// the command name (empty when unreadable) in `owner` and returns 1. Returns 0 and leaves
// `owner` untouched otherwise. Prints nothing; closes everything it opens.
[[nodiscard]] int find_process_by_socket_inode(const char* proc_root, std::uint64_t inode,
                                               SocketOwner& owner);

// Finds a process under `proc_root` that holds socket `inode`, keeping between calls an index
// from socket inode to the process and descriptor that held it, and the processes that owned
// the latest sockets found. An entry of the index is believed only while its process is the
// same one (not a later process, or a thread, given its number) and its descriptor link still
// names the socket; otherwise it is forgotten. A search then looks at the recent owners first,
// then at the listed processes newest first (by the order the kernel gave out their numbers):
// the newest QUICK_NEWEST_PROCESSES, and the others as long as `reach` allows costly steps. Every
// socket descriptor of every process it looks at goes into the index, so the sockets of a busy
// process cost one read of its descriptors for all of them. Where several processes hold a socket,
// any of them may be named, the one the index remembers first. When the index fills, the next
// search empties it first. The index serves one root at a time; a call with another root empties
// it. On success stores the process and descriptor in `holder` and returns true; returns false,
// leaving `holder` as it is, otherwise. Prints nothing; closes what it opens; allocates nothing.
[[nodiscard]] bool find_socket_holder(const char* proc_root, std::uint64_t inode, Reach reach,
                                      SocketHolder& holder);

// The holder that the index of find_socket_holder remembers for socket `inode` under
// `proc_root`, unchecked: the caller checks it by other means and, when it holds the socket,
// tells the search with note_holder. False, leaving `holder` as it is, when there is none.
[[nodiscard]] bool remembered_holder(const char* proc_root, std::uint64_t inode,
                                     SocketHolder& holder);

// Tells the holder search that `holder`, got from remembered_holder, was found still holding
// its socket: its process becomes the most recent owner.
void note_holder(const SocketHolder& holder);

// Sets `owner.name` to the first line of `proc_root`/`pid`/comm, at most 63 characters, without
// its newline; empty when it cannot be read.
void read_command_name(const char* proc_root, std::int32_t pid, SocketOwner& owner);

// Stores `holder`'s pid and command name in `owner`, as read_command_name reads it, through a
// descriptor of its comm file kept open for the processes named most recently (at most eight),
// so that naming them again costs one read. The file is read afresh every time.
void name_holder(const char* proc_root, const SocketHolder& holder, SocketOwner& owner);

// A pidfd of `holder`'s process, kept open beside its comm file; -1 when it cannot be had. It
// refers to the process that had the number when it was opened: the caller checks what it finds
// through it. Valid until the next call of name_holder, holder_pidfd or close_holder_files.
[[nodiscard]] int holder_pidfd(const char* proc_root, const SocketHolder& holder);

// Closes the descriptors that name_holder and holder_pidfd keep.
void close_holder_files();

// find_socket_holder with FULL reach, then the holder's pid and command name in `owner`, as
// find_process_by_socket_inode stores them. Returns 1 when found, 0 otherwise.
[[nodiscard]] int find_process_by_socket_inode_indexed(const char* proc_root, std::uint64_t inode,
                                                       SocketOwner& owner);

}  // namespace flowscribe::owner
