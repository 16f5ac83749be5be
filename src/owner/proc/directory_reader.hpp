// Reading a directory's entries in large batches of getdents64 records.
#pragma once

#include <cstddef>
#include <span>

namespace flowscribe::owner {

// Room for one batch of entries: a few hundred names of processes or descriptors.
inline constexpr std::size_t DIRECTORY_BATCH_SIZE = 32768;

// One open directory and the entries of its last batch not yet handed out. The caller owns
// `fd` and the buffer `batch`.
struct DirectoryReader {
    int fd{-1};
    std::span<char> batch;
    std::size_t filled{0};
    std::size_t offset{0};
};

// The name of the directory's next entry, in the order the directory delivers them, or null
// when it has no more or cannot be read further. Valid until the next call.
const char* next_entry(DirectoryReader& reader);

}  // namespace flowscribe::owner
