// The holder of a file's flock, found in /proc/locks.
#include "report/lock_holder.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace flowscribe::report {

namespace {

constexpr std::size_t LOCKS_PATH_SIZE = 4352;
// Rows are read through a buffer of this size; a row longer than it (none is) is passed over.
constexpr std::size_t LOCKS_CHUNK_SIZE = 4096;

// The holder that `row` (NUL-terminated, without its newline) names for the file, or -1.
pid_t holder_in_row(const char* row, dev_t device, std::uint64_t inode) {
    std::array<char, 16> kind{};
    int pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long row_inode = 0;
    if (std::sscanf(row, "%*d: %15s %*s %*s %d %x:%x:%llu", kind.data(), &pid, &major_number,
                    &minor_number, &row_inode) == 5 &&
        std::strcmp(kind.data(), "FLOCK") == 0 && major_number == major(device) &&
        minor_number == minor(device) && row_inode == inode && pid > 0) {
        return pid;
    }
    return -1;
}

}  // namespace

pid_t lock_holder(const char* proc_root, dev_t device, std::uint64_t inode) {
    std::array<char, LOCKS_PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/locks", proc_root);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return -1;
    }
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    pid_t holder = -1;
    // The rows read so far that no newline has ended yet stay at the buffer's start.
    std::array<char, LOCKS_CHUNK_SIZE> chunk{};
    std::size_t kept = 0;
    ssize_t n = 0;
    while (holder < 0 && (n = read(fd, chunk.data() + kept, chunk.size() - 1 - kept)) > 0) {
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        std::size_t start = 0;
        for (std::size_t i = 0; i < filled && holder < 0; ++i) {
            if (chunk[i] == '\n') {
                chunk[i] = '\0';
                holder = holder_in_row(chunk.data() + start, device, inode);
                start = i + 1;
            }
        }
        kept = filled - start;
        // A row that fills the whole buffer is dropped rather than read in part.
        kept = kept == chunk.size() - 1 ? 0 : kept;
        std::memmove(chunk.data(), chunk.data() + start, kept);
    }
    close(fd);
    return holder;
}

}  // namespace flowscribe::report
