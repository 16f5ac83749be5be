// A fixed-size map from socket inode to the process and descriptor seen holding the socket:
// open addressing with linear probing and tombstones over slots the caller provides, sized once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::owner {

// Where a socket was seen: the process, its descriptor, and the identity of that process (which
// tells it from a later one given the same number). The index stores it and hands it back; it
// never looks inside.
struct SocketHolder {
    std::int32_t pid{0};
    std::int32_t fd{0};
    std::uint32_t identity{0};
};

// One slot. Its fields belong to socket_index.cpp: no other code reads or writes them. All
// zero is an empty slot, so a static array of slots starts empty and costs no file space.
struct IndexSlot {
    std::uint64_t inode{0};
    std::int32_t pid{0};
    std::int32_t fd{0};
    std::uint32_t identity{0};
    std::uint32_t state{0};
};

// An index over `slots`, which start empty (value-initialised). `used` counts the slots that
// hold an entry or a tombstone; only socket_index.cpp changes it.
struct SocketIndex {
    std::span<IndexSlot> slots;
    std::size_t used{0};
};

// Finds the entry for `inode` in `index`; on success copies it into `holder` and returns true.
// Returns false, leaving `holder` as it was, when there is none.
[[nodiscard]] bool index_find(const SocketIndex& index, std::uint64_t inode, SocketHolder& holder);

// Makes `holder` the entry for `inode`: it replaces an entry for that inode, or takes the first
// tombstone on the inode's probe path, or a free slot. Returns false and changes nothing when
// the inode is new and taking a free slot would fill more than three quarters of the slots
// (entries and tombstones together), which keeps every probe short and ending.
[[nodiscard]] bool index_put(SocketIndex& index, std::uint64_t inode, const SocketHolder& holder);

// Removes the entry for `inode`, leaving a tombstone so that later entries on its probe path
// stay reachable. Does nothing when there is none.
void index_forget(SocketIndex& index, std::uint64_t inode);

// Empties `index`: every slot free again, tombstones included.
void index_clear(SocketIndex& index);

}  // namespace flowscribe::owner
