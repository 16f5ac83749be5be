// The processes that owned the latest sockets found, the latest first, each with descriptors
// kept open to name it again cheaply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "owner/proc/descriptor_walk.hpp"
#include "owner/proc/socket_index.hpp"
#include "owner/proc/socket_owner.hpp"

namespace flowscribe::owner {

inline constexpr std::size_t RECENT_OWNER_COUNT = 8;

// A recent owner: the process, its comm file (read afresh for every line) and its directory
// under the proc root (whose descriptor links are read through it: once the process has ended,
// they no longer read, whatever later process has its number), each -1 until opened, and its
// start time once read. An empty place (pid 0) holds no descriptor, so all zero is an empty
// place. A start known only to its tick is bounded more finely, once, by the time the process
// has been busy (the first reading bounds it best: a process is busy no faster than time goes).
struct RecentOwner {
    ProcessRef process{};
    int comm_fd{0};
    int dir_fd{0};
    bool start_known{false};
    std::uint64_t start_ticks{0};
    bool busy_read{false};
    std::int64_t started_before_ns{0};  // boot-time clock; 0 while unknown
};

// The list, the latest owner first; the empty places are at its end.
struct RecentOwners {
    std::array<RecentOwner, RECENT_OWNER_COUNT> owners{};
};

// Puts `process` first, keeping the others in their order. A process not on the list takes
// the place of the least recent one, whose descriptors are closed. Returns its place, valid
// until the list changes.
RecentOwner& put_first(RecentOwners& recent, ProcessRef process);

// Drops the owner at `at`, closing its descriptors and moving the later ones up.
void drop_recent_owner(RecentOwners& recent, std::size_t at);

// Closes every descriptor the list keeps and empties it.
void forget_recent_owners(RecentOwners& recent);

// Whether `holder` is a recent owner; if so, `holds` tells whether its descriptor still holds
// socket `inode`, read through the directory kept for it (opened under `proc_root` at first
// use, and only while it is still the same process).
[[nodiscard]] bool recent_owner_holds(const char* proc_root, RecentOwners& recent,
                                      const SocketHolder& holder, std::uint64_t inode, bool& holds);

// Stores `holder`'s pid and command name in `owner`, as read_command_name reads it under
// `proc_root`, through the comm file kept for it: the holder becomes the latest owner, and
// naming it again costs one read. The file is read afresh every time.
void name_holder(const char* proc_root, RecentOwners& recent, const SocketHolder& holder,
                 SocketOwner& owner);

// Whether `holder`'s process had surely started by `boottime_ns` on the boot-time clock, its
// start time read under `proc_root` once and kept (the holder becomes the latest owner): by its
// start's tick, or where that tick ends too late, by the time it has been busy since. False when
// neither proves it.
[[nodiscard]] bool holder_started_by(const char* proc_root, RecentOwners& recent,
                                     const SocketHolder& holder, std::int64_t boottime_ns);

}  // namespace flowscribe::owner
