// A process's socket descriptors, read relative to the open proc directory rather than through
// full paths, which spares the kernel a walk from the root for every descriptor.
#include "owner/proc/descriptor_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "owner/proc/directory_reader.hpp"
#include "owner/proc/socket_owner.hpp"
#include "owner/proc/text_scan.hpp"

namespace flowscribe::owner {
namespace {

// Finds the sockets a process holds by reading its descriptor links, whose targets carry the
// socket's inode. One path reads a single known descriptor; the other lists the whole descriptor
// directory and passes each socket to a callback. Both work relative to the open root but measure
// the full path against the kernel's limit. A walk fills the context's shared entry buffer, so a
// callback must not start another walk with the same context.
constexpr std::size_t LINK_TARGET_SIZE = 64;
constexpr std::size_t RELATIVE_PATH_SIZE = 64;
constexpr std::string_view SOCKET_PREFIX = "socket:[";

}  // namespace

long process_number(const char* name) {
    // strtol would skip blanks and take a sign, so the first character is checked here; "12ab"
    // still gives 12.
    if (name[0] < '0' || name[0] > '9') {
        return 0;
    }
    const long pid = std::strtol(name, nullptr, 10);
    return pid > 0 ? pid : 0;
}

bool too_long_for_kernel(std::size_t length) {
    // PATH_MAX counts the terminating zero, so a path of exactly that many characters is already
    // too long.
    return length >= PATH_MAX;
}

std::size_t read_small_file(int dir_fd, const char* name, std::span<char> text) {
    const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // No terminator is added: a caller that parses the text as a string must keep a zero byte past
    // the span, as last_process_number does with 31 of its 32 bytes.
    const ssize_t count = read(fd, text.data(), text.size());
    close(fd);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool read_socket_link(int dir_fd, const char* name, std::uint64_t& number) {
    std::array<char, LINK_TARGET_SIZE> target{};
    // readlinkat neither terminates the target nor reports that it was cut short, so the view
    // below is bounded by the returned count.
    const ssize_t count = readlinkat(dir_fd, name, target.data(), target.size() - 1);
    if (count <= 0) {
        return false;
    }
    const std::string_view text(target.data(), static_cast<std::size_t>(count));
    if (!text.starts_with(SOCKET_PREFIX)) {
        return false;
    }
    TextCursor cursor{text, SOCKET_PREFIX.size()};
    number = 0;
    return scan_unsigned(cursor, 10, number) == ScanStatus::CONVERTED;
}

bool descriptor_number(const char* name, std::int32_t& fd) {
    const std::string_view text(name);
    // Ten digits are the most an int32 needs, which also keeps the sum below from overflowing; "0"
    // passes, "007" does not.
    if (text.empty() || text.size() > 10 || (text[0] == '0' && text.size() > 1)) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Ten digits can still be too many: 2147483647 fits, 2147483648 is refused.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    fd = static_cast<std::int32_t>(value);
    return true;
}

std::uint32_t process_identity(int dir_fd, const char* root, std::int32_t pid) {
    std::array<char, PATH_SIZE> path{};
    const int length = root == nullptr
                           ? std::snprintf(path.data(), path.size(), "%d", pid)
                           : std::snprintf(path.data(), path.size(), "%s/%d", root, pid);
    struct stat info {};
    // 0 stands for an unknown identity, which the holder search never accepts as a match.
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        fstatat(dir_fd, path.data(), &info, 0) != 0) {
        return 0;
    }
    // Proc gives its inodes 32-bit numbers; elsewhere the low half tells directories apart.
    return static_cast<std::uint32_t>(info.st_ino);
}

bool read_descriptor_socket(const ScanContext& context, long pid, std::int32_t fd,
                            std::uint64_t& number) {
    std::array<char, RELATIVE_PATH_SIZE> relative{};
    const int relative_length =
        std::snprintf(relative.data(), relative.size(), "%ld/fd/%d", pid, fd);
    // With root "/proc" and "12/fd/3" the sum is 5 + 1 + 7 = 13, the length of "/proc/12/fd/3".
    return relative_length > 0 && static_cast<std::size_t>(relative_length) < relative.size() &&
           !too_long_for_kernel(context.root_length + 1 +
                                static_cast<std::size_t>(relative_length)) &&
           read_socket_link(context.proc_fd, relative.data(), number);
}

bool visit_sockets(const ScanContext& context, long pid, SocketVisitor visitor, void* state) {
    std::array<char, RELATIVE_PATH_SIZE> relative{};
    const int relative_length = std::snprintf(relative.data(), relative.size(), "%ld/fd", pid);
    if (relative_length < 0) {
        return false;
    }
    // "<root>/<pid>/fd/" ahead of each descriptor's name in the path it stands for.
    const std::size_t prefix_length =
        context.root_length + static_cast<std::size_t>(relative_length) + 2;
    // For "/proc" and "12/fd" the prefix is 5 + 5 + 2 = 12; one less leaves out the final slash
    // and measures the directory itself.
    if (too_long_for_kernel(prefix_length - 1)) {
        return false;
    }
    const int fd_dir = openat(context.proc_fd, relative.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
        return false;
    }
    DirectoryReader descriptors{fd_dir, context.descriptor_batch};
    for (const char* name = next_entry(descriptors); name != nullptr;
         name = next_entry(descriptors)) {
        if (name[0] == '.') {
            continue;
        }
        const std::size_t link_length = prefix_length + std::strlen(name);
        std::uint64_t number = 0;
        // A descriptor closed since it was listed fails here like one that is no socket, and the
        // walk goes on.
        if (too_long_for_kernel(link_length) || !read_socket_link(fd_dir, name, number)) {
            continue;
        }
        // The name points into the entry buffer and lasts only until the next entry is fetched, so
        // a visitor must use or copy it at once.
        visitor(state, number, name);
    }
    // The reader does not own the directory, so it is closed here, after the last name has been
    // used.
    close(fd_dir);
    return true;
}

}  // namespace flowscribe::owner
