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

// The newest processes a search looks at past the one that holds the socket sought, so that
// the sockets of the batch's other new programs are in the index too.
inline constexpr std::size_t NEWEST_PROCESSES_PASSED = 32;

// The processes of one listing that can be put in order; any more are looked at as listed.
inline constexpr std::size_t LISTING_CAPACITY = 65536;

// What the search keeps between calls, for the one proc root it is used with; all zero is an
// empty search. Not to be copied: the index, once used, refers to the slots beside it.
struct HolderSearch {
    std::array<IndexSlot, SOCKET_INDEX_SLOTS> slots{};
    SocketIndex index{};  // over `slots` from the first call on
    RecentOwners recent{};
    bool full{false};        // a put was refused; the next search starts from an empty index
    std::uint32_t batch{0};  // the batch of events being reported
    std::uint32_t searched_batch{0};                      // the batch of the latest search
    std::array<std::int32_t, LISTING_CAPACITY> listed{};  // a listing being put in order
};

// Finds a process under `proc_root` that holds socket `inode`. An entry of the index is
// believed only while its process is the same one (not a later process, or a thread, given its
// number) and its descriptor link still names the socket; otherwise it is forgotten. A search
// then looks at the recent owners first, then at the listed processes newest first (by the
// order the kernel gave out their numbers), as long as `reach` allows costly steps; with
// `reach.searches` clear it makes none, and a batch makes one search at most (start_search_batch;
// FULL reach is not held to that): every socket of the batch's flows was in place before it. Every
// socket descriptor of every process it looks at goes into the index, so the sockets of a busy
// process cost one read of its descriptors for all of them, and it goes on past the holder through
// the recent owners and the newest NEWEST_PROCESSES_PASSED processes, where the batch's other flows
// are likeliest to be. Where several processes hold a socket, any of them may be named, the one the
// index remembers first. When the index fills, the next search empties it first. On success stores
// the process and descriptor in `holder`, makes it the latest recent owner and returns true;
// returns false, leaving `holder` as it is, otherwise. Prints nothing; closes what it opens;
// allocates nothing.
[[nodiscard]] bool find_socket_holder(const char* proc_root, HolderSearch& search,
                                      std::uint64_t inode, Reach reach, SocketHolder& holder);

// Starts a new batch of events, which may make a search of its own.
void start_search_batch(HolderSearch& search);

// find_socket_holder with FULL reach, then the holder's pid and command name in `owner`
// (name_holder). Returns 1 when found; 0, leaving `owner` untouched, otherwise.
[[nodiscard]] int find_process_by_socket_inode(const char* proc_root, HolderSearch& search,
                                               std::uint64_t inode, SocketOwner& owner);

// Closes what the search keeps open (the recent owners' descriptors).
void close_holder_search(HolderSearch& search);

}  // namespace flowscribe::owner
