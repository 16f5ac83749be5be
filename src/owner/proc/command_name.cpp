// Command names, read as fgets with 64 bytes would take the first line of a comm file.
#include "owner/proc/command_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "owner/proc/descriptor_walk.hpp"

namespace flowscribe::owner {

// Fetches a process's short name in two steps that can also be used apart: one call opens the
// file, another reads a descriptor that is already open. The reader works by offset and leaves the
// descriptor open, so whoever opened it closes it and may read it again from the start. The
// combined call empties the name first, because the reader leaves it untouched on failure or an
// empty file.
int open_comm_file(const char* proc_root, std::int32_t pid) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%d/comm", proc_root, pid);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        too_long_for_kernel(static_cast<std::size_t>(length))) {
        return -1;
    }
    return open(path.data(), O_RDONLY | O_CLOEXEC);
}

bool read_comm_from(int fd, SocketOwner& owner) {
    // Up to 63 bytes, ending after the first newline, as fgets with 64 bytes takes them.
    std::array<char, COMMAND_NAME_SIZE> text{};
    std::size_t length = 0;
    // A read may return less than asked, so reading goes on until a newline, the end or 63 bytes;
    // the 64th place stays for the terminator.
    while (length < COMMAND_NAME_SIZE - 1) {
        const ssize_t count = pread(fd, text.data() + length, COMMAND_NAME_SIZE - 1 - length,
                                    static_cast<off_t>(length));
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        const std::string_view got(text.data() + length, static_cast<std::size_t>(count));
        const std::size_t newline = got.find('\n');
        // For "bash\n" the newline is at 4, so length becomes 5 and the newline is copied too,
        // then cut off below.
        if (newline != std::string_view::npos) {
            length += newline + 1;
            break;
        }
        length += got.size();
    }
    if (length == 0) {
        return true;
    }
    std::memcpy(owner.name.data(), text.data(), length);
    owner.name[length] = '\0';
    // Measured afresh because a zero byte within the text ends the name before `length`.
    const std::size_t name_length = std::strlen(owner.name.data());
    if (name_length > 0 && owner.name[name_length - 1] == '\n') {
        owner.name[name_length - 1] = '\0';
    }
    return true;
}

void read_command_name(const char* proc_root, std::int32_t pid, SocketOwner& owner) {
    owner.name[0] = '\0';
    const int fd = open_comm_file(proc_root, pid);
    if (fd >= 0) {
        read_comm_from(fd, owner);
        close(fd);
    }
}

}  // namespace flowscribe::owner
