// Finding the process that holds a socket: an index of where each socket was last seen held,
// checked before it is believed, and a search of the processes, the likeliest first, that
// fills the index as it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "owner/proc/descriptor_walk.hpp"
#include "owner/proc/reach.hpp"
#include "owner/proc/recent_owners.hpp"
#include "owner/proc/socket_index.hpp"
#include "owner/proc/socket_owner.hpp"

namespace flowscribe::owner {

// The slots of the index: room for the sockets of a busy host, 49152 (three quarters of the
// slots), in 1.5 MiB that is resident only where entries have been written.
inline constexpr std::size_t SOCKET_INDEX_SLOTS = 65536;

// The processes of one listing that can be put in order; any more are looked at as listed.
inline constexpr std::size_t LISTING_CAPACITY = 65536;

// The processes of a listing visited first, newest first, before the others are put in order of
// how likely they are to hold a new socket.
inline constexpr std::size_t NEWEST_FIRST = 4;

// The slots of the table of descriptor counts: one a process number, modulo.
inline constexpr std::size_t COUNT_SLOTS = 65536;

// How many descriptors process `pid` had open when the search last visited it (the size the
// kernel gives its descriptor directory, from 6.2 on). A process whose count has changed since
// has opened or closed something that the index does not know. All zero is no count.
struct DescriptorCount {
    std::int32_t pid{0};
    std::int64_t count{0};
};

// A batch's one pass over the processes: the recent owners as they were when it began, then
// the listed processes: the newest NEWEST_FIRST, then, where the kernel counts descriptors, the
// ones whose count changed since their last visit, those never visited, and the rest, each
// group newest first. Where the kernel counts descriptors, a recent owner but the latest whose
// count has not changed since its last visit is left for after the changed ones, and a round
// that glances at each process's newest descriptor comes after the latest recent owner (or
// before it, where it holds many descriptors and no other event waits) and the newest NEWEST_FIRST
// that hold few, before the other visits. Each lookup of the batch goes on from where the last one
// stopped. All zero is no pass.
struct SearchPass {
    static_assert(RECENT_OWNER_COUNT <= 32);
    std::uint32_t batch{0};  // the batch it belongs to
    std::array<ProcessRef, RECENT_OWNER_COUNT> recent{};
    std::size_t recent_count{0};
    std::size_t recent_at{0};      // the recent owners visited so far
    std::uint32_t recent_left{0};  // bits of the recent owners left for later, unchanged
    std::size_t left_at{0};        // how far the round of those left for later has come
    bool listed{false};            // the processes have been listed into HolderSearch::listed
    std::size_t listed_count{0};
    std::size_t listed_at{0};       // the listed processes visited so far (in the listing's order)
    bool ordered{false};            // whether the latest recent owner waits has been settled
    bool latest_later{false};       // many descriptors, the event alone: after the round
    std::size_t recent_glanced{0};  // the recent owners glanced at so far
    std::size_t round_at{0};        // how far the glancing round has come in the listing
    bool counted{false};            // the round is done: the listing has been put in order
    std::size_t changed_end{0};     // the changed ones moved up, from NEWEST_FIRST to here
    std::size_t unseen_at{0};       // how far the round of those never visited has come
    std::size_t rest_at{0};         // how far the round of all the others has come
};

// What the search keeps between calls, for the one proc root it is used with; all zero is an
// empty search. Not to be copied: the index, once used, refers to the slots beside it.
struct HolderSearch {
    std::array<IndexSlot, SOCKET_INDEX_SLOTS> slots{};
    SocketIndex index{};  // over `slots` from the first call on
    RecentOwners recent{};
    bool full{false};        // a put was refused; the next pass starts from an empty index
    std::uint32_t batch{0};  // the batch of events being reported
    SearchPass pass{};
    std::array<std::int32_t, LISTING_CAPACITY> listed{};  // the pass's processes, newest first
    std::array<DescriptorCount, COUNT_SLOTS> counts{};
    int counts_kept{0};  // 1 where the kernel counts descriptors, -1 where not, 0 not known yet
};

// Finds a process under `proc_root` that holds socket `inode`. An entry of the index is
// believed only while its process is the same one (not a later process, or a thread, given its
// number) and its descriptor link still names the socket; otherwise it is forgotten. Failing
// that, the batch's pass over the processes goes on (start_search_batch begins a new one): the
// recent owners, then the listed processes newest first (by the order the kernel gave out their
// numbers), every socket descriptor of each process it visits entered in the index. Every
// socket of the batch's flows was in place before the pass began, so one pass answers them
// all, and a process it has passed is not visited again in the batch. A call visits one recent
// owner at least where `reach.searches` allows any visit (unless the latest holds so many
// descriptors that the glancing round comes first, for a lone event), and goes on while
// `reach` allows costly steps; a visit once begun is never cut short. FULL reach begins a pass of
// its own every time and is not held to the batch's. Where several processes hold a socket, any of
// them may be named, the one the index remembers first. When the index fills, the next pass empties
// it first. On success stores the process and descriptor in `holder`, makes it the latest
// recent owner and returns true; returns false, leaving `holder` as it is, otherwise. Prints
// nothing; closes what it opens; allocates nothing.
[[nodiscard]] bool find_socket_holder(const char* proc_root, HolderSearch& search,
                                      std::uint64_t inode, Reach reach, SocketHolder& holder);

// Starts a new batch of events, which makes a pass of its own.
void start_search_batch(HolderSearch& search);

// find_socket_holder with FULL reach, then the holder's pid and command name in `owner`
// (name_holder). Returns 1 when found; 0, leaving `owner` untouched, otherwise.
[[nodiscard]] int find_process_by_socket_inode(const char* proc_root, HolderSearch& search,
                                               std::uint64_t inode, SocketOwner& owner);

// Closes what the search keeps open (the recent owners' descriptors).
void close_holder_search(HolderSearch& search);

}  // namespace flowscribe::owner
