// Finding the process that holds a socket. Directories are read in large batches, and each
// descriptor link is read relative to its open directory rather than through a full path,
// which spares the kernel a walk from the root for every descriptor.
#include "procfs/process_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "procfs/text_scan.hpp"

namespace flowscribe::procfs {
namespace {

// The longest descriptor link path a 4352-byte buffer holds; longer ones are passed over.
constexpr std::size_t LINK_PATH_MAX_LENGTH = 4351;
constexpr std::size_t LINK_TARGET_SIZE = 64;
constexpr std::size_t RELATIVE_PATH_SIZE = 64;
constexpr std::size_t DIRECTORY_BATCH_SIZE = 32768;
constexpr std::string_view SOCKET_PREFIX = "socket:[";

// One open directory and the entries of its last batch not yet handed out.
struct DirectoryReader {
    int fd{-1};
    std::span<char> batch;
    std::size_t filled{0};
    std::size_t offset{0};
};

// What every process visit needs from the scan.
struct ScanContext {
    int proc_fd{-1};
    std::size_t root_length{0};
    std::uint64_t inode{0};
    std::span<char> descriptor_batch;
};

// The name of the directory's next entry, in the order the directory delivers them, or null
// when it has no more or cannot be read further.
const char* next_entry(DirectoryReader& reader) {
    if (reader.offset >= reader.filled) {
        const ssize_t count = getdents64(reader.fd, reader.batch.data(), reader.batch.size());
        if (count <= 0) {
            return nullptr;
        }
        reader.filled = static_cast<std::size_t>(count);
        reader.offset = 0;
    }
    const char* record = reader.batch.data() + reader.offset;
    std::uint16_t record_length = 0;
    std::memcpy(&record_length, record + offsetof(dirent64, d_reclen), sizeof record_length);
    reader.offset = record_length == 0 ? reader.filled : reader.offset + record_length;
    return record + offsetof(dirent64, d_name);
}

// Whether a full path of `length` characters is longer than the kernel accepts. Paths are
// opened relative to open directories here, so this keeps the skips a whole path would meet.
bool too_long_for_kernel(std::size_t length) {
    return length >= PATH_MAX;
}

// Whether the descriptor link `name` in the open directory `fd_dir` reads "socket:[N]" with N
// equal to `inode`; what follows the number is not looked at.
bool link_names_socket(int fd_dir, const char* name, std::uint64_t inode) {
    std::array<char, LINK_TARGET_SIZE> target{};
    const ssize_t count = readlinkat(fd_dir, name, target.data(), target.size() - 1);
    if (count <= 0) {
        return false;
    }
    const std::string_view text(target.data(), static_cast<std::size_t>(count));
    if (!text.starts_with(SOCKET_PREFIX)) {
        return false;
    }
    TextCursor cursor{text, SOCKET_PREFIX.size()};
    std::uint64_t number = 0;
    return scan_unsigned(cursor, 10, number) == ScanStatus::CONVERTED && number == inode;
}

// Sets `owner.name` to the first line of the process's comm file, at most 63 characters,
// without its newline; leaves it empty when the file cannot be opened or read.
void read_command_name(const ScanContext& context, long pid, SocketOwner& owner) {
    owner.name[0] = '\0';
    std::array<char, RELATIVE_PATH_SIZE> relative{};
    const int relative_length = std::snprintf(relative.data(), relative.size(), "%ld/comm", pid);
    if (relative_length < 0 ||
        too_long_for_kernel(context.root_length + 1 + static_cast<std::size_t>(relative_length))) {
        return;
    }
    const int fd = openat(context.proc_fd, relative.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Up to 63 bytes, ending after the first newline, as fgets with 64 bytes takes them.
    std::array<char, COMMAND_NAME_SIZE> text{};
    std::size_t length = 0;
    bool failed = false;
    while (length < COMMAND_NAME_SIZE - 1) {
        const ssize_t count = read(fd, text.data() + length, COMMAND_NAME_SIZE - 1 - length);
        if (count <= 0) {
            failed = count < 0;
            break;
        }
        const std::string_view got(text.data() + length, static_cast<std::size_t>(count));
        const std::size_t newline = got.find('\n');
        if (newline != std::string_view::npos) {
            length += newline + 1;
            break;
        }
        length += got.size();
    }
    close(fd);
    if (failed || length == 0) {
        return;
    }
    std::memcpy(owner.name.data(), text.data(), length);
    owner.name[length] = '\0';
    const std::size_t name_length = std::strlen(owner.name.data());
    if (name_length > 0 && owner.name[name_length - 1] == '\n') {
        owner.name[name_length - 1] = '\0';
    }
}

// Looks through the descriptor links of process `pid`; on the first that names the socket
// stores the pid and command name in `owner` and returns true. A descriptor directory that
// cannot be opened gives false.
bool scan_process(const ScanContext& context, long pid, SocketOwner& owner) {
    std::array<char, RELATIVE_PATH_SIZE> relative{};
    const int relative_length = std::snprintf(relative.data(), relative.size(), "%ld/fd", pid);
    if (relative_length < 0) {
        return false;
    }
    // "<root>/<pid>/fd/" ahead of each descriptor's name in the path it stands for.
    const std::size_t prefix_length =
        context.root_length + static_cast<std::size_t>(relative_length) + 2;
    if (too_long_for_kernel(prefix_length - 1)) {
        return false;
    }
    const int fd_dir = openat(context.proc_fd, relative.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
        return false;
    }
    DirectoryReader descriptors{fd_dir, context.descriptor_batch};
    bool found = false;
    for (const char* name = next_entry(descriptors); name != nullptr && !found;
         name = next_entry(descriptors)) {
        if (name[0] == '.') {
            continue;
        }
        const std::size_t link_length = prefix_length + std::strlen(name);
        if (link_length > LINK_PATH_MAX_LENGTH || too_long_for_kernel(link_length)) {
            continue;
        }
        found = link_names_socket(fd_dir, name, context.inode);
    }
    if (found) {
        owner.pid = static_cast<std::int32_t>(pid);
        read_command_name(context, pid, owner);
    }
    close(fd_dir);
    return found;
}

}  // namespace

int find_process_by_socket_inode(const char* proc_root, std::uint64_t inode, SocketOwner& owner) {
    const int proc_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return 0;
    }
    std::array<char, DIRECTORY_BATCH_SIZE> process_batch{};
    std::array<char, DIRECTORY_BATCH_SIZE> descriptor_batch{};
    const ScanContext context{proc_fd, std::strlen(proc_root), inode, descriptor_batch};
    DirectoryReader processes{proc_fd, process_batch};
    int found = 0;
    for (const char* name = next_entry(processes); name != nullptr && found == 0;
         name = next_entry(processes)) {
        if (name[0] < '0' || name[0] > '9') {
            continue;
        }
        // The paths are built from the number, not from the entry's name.
        const long pid = std::strtol(name, nullptr, 10);
        if (pid > 0 && scan_process(context, pid, owner)) {
            found = 1;
        }
    }
    close(proc_fd);
    return found;
}

}  // namespace flowscribe::procfs
