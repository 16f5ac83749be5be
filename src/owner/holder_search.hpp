// Finding the process that holds a socket: an index of where each socket was last seen held,
// checked before it is believed, and a search of the processes, the likeliest first, that
// fills the index as it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "owner/reach.hpp"
#include "owner/recent_owners.hpp"
#include "owner/socket_index.hpp"
#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

// The slots of the index: room for the sockets of a busy host, 49152 (three quarters of the
// slots), in 1.5 MiB that is resident only where entries have been written.
inline constexpr std::size_t SOCKET_INDEX_SLOTS = 65536;

// The newest processes a search looks at when it may take no costly step.
inline constexpr std::size_t QUICK_NEWEST_PROCESSES = 32;

// The processes of one listing that can be put in order; any more are looked at as listed.
inline constexpr std::size_t LISTING_CAPACITY = 65536;

// What the search keeps between calls, for the one proc root it is used with; all zero is an
// empty search. Not to be copied: the index, once used, refers to the slots beside it.
struct HolderSearch {
    std::array<IndexSlot, SOCKET_INDEX_SLOTS> slots{};
    SocketIndex index{};  // over `slots` from the first call on
    RecentOwners recent{};
    bool full{false};  // a put was refused; the next search starts from an empty index
    std::array<std::int32_t, LISTING_CAPACITY> listed{};  // a listing being put in order
};

// Finds a process under `proc_root` that holds socket `inode`. An entry of the index is
// believed only while its process is the same one (not a later process, or a thread, given its
// number) and its descriptor link still names the socket; otherwise it is forgotten. A search
// then looks at the recent owners first, then at the listed processes newest first (by the
// order the kernel gave out their numbers): the newest QUICK_NEWEST_PROCESSES, and the others
// as long as `reach` allows costly steps; with `reach.searches` clear it makes no search. Every
// socket descriptor of every process it looks at goes into the index, so the sockets of a busy
// process cost one read of its descriptors for all of them. Where several processes hold a
// socket, any of them may be named, the one the index remembers first. When the index fills,
// the next search empties it first. On success stores the process and descriptor in `holder`,
// makes it the latest recent owner and returns true; returns false, leaving `holder` as it is,
// otherwise. Prints nothing; closes what it opens; allocates nothing.
[[nodiscard]] bool find_socket_holder(const char* proc_root, HolderSearch& search,
                                      std::uint64_t inode, Reach reach, SocketHolder& holder);

// The holder that the index remembers for socket `inode`, unchecked: the caller checks it by
// other means and, when it holds the socket, tells the search with note_holder. False, leaving
// `holder` as it is, when there is none.
[[nodiscard]] bool remembered_holder(HolderSearch& search, std::uint64_t inode,
                                     SocketHolder& holder);

// Tells the search that `holder`, got from remembered_holder, was found still holding its
// socket: its process becomes the latest recent owner.
void note_holder(HolderSearch& search, const SocketHolder& holder);

// find_socket_holder with FULL reach, then the holder's pid and command name in `owner`
// (name_holder). Returns 1 when found; 0, leaving `owner` untouched, otherwise.
[[nodiscard]] int find_process_by_socket_inode(const char* proc_root, HolderSearch& search,
                                               std::uint64_t inode, SocketOwner& owner);

// Closes what the search keeps open (the recent owners' descriptors).
void close_holder_search(HolderSearch& search);

}  // namespace flowscribe::owner
