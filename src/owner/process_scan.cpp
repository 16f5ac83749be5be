// Finding the process that holds a socket. Directories are read in large batches, and each
// descriptor link is read relative to its open directory rather than through a full path,
// which spares the kernel a walk from the root for every descriptor. The indexed lookup keeps,
// between calls, where each socket its scans passed was held, and the processes that owned the
// latest sockets found.
#include "owner/process_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "owner/socket_index.hpp"
#include "owner/text_scan.hpp"

namespace flowscribe::owner {
namespace {

// The longest descriptor link path a 4352-byte buffer holds; longer ones are passed over.
constexpr std::size_t LINK_PATH_MAX_LENGTH = 4351;
constexpr std::size_t LINK_TARGET_SIZE = 64;
constexpr std::size_t RELATIVE_PATH_SIZE = 64;
constexpr std::size_t PATH_SIZE = 4352;
constexpr std::size_t DIRECTORY_BATCH_SIZE = 32768;
constexpr std::string_view SOCKET_PREFIX = "socket:[";
constexpr std::size_t RECENT_OWNER_COUNT = 8;
constexpr std::size_t ROOT_KEY_SIZE = 4352;
constexpr std::uint32_t LAST_MARK = std::numeric_limits<std::uint32_t>::max();

// One open directory and the entries of its last batch not yet handed out.
struct DirectoryReader {
    int fd{-1};
    std::span<char> batch;
    std::size_t filled{0};
    std::size_t offset{0};
};

// A process that owned one of the latest sockets found, and how the current scan met it.
struct RecentOwner {
    std::int32_t pid{0};        // 0: an empty place
    std::uint64_t identity{0};  // the inode of its <root>/<pid> directory when it was noted
    bool visited{false};        // its descriptors were read ahead of the listing
    bool passed{false};         // the listing has reached its place
};

// What the indexed lookup keeps between calls, for the one root it was filled under.
struct IndexState {
    std::array<char, ROOT_KEY_SIZE> root{};
    SocketIndex index;
    std::array<RecentOwner, RECENT_OWNER_COUNT> recent{};  // the latest owner first
    std::uint32_t next_mark{1};
    bool full{false};  // a put was refused; the next scan starts from an empty index
};

std::array<IndexSlot, SOCKET_INDEX_SLOTS> index_slots{};
IndexState index_state{.index = {index_slots}};

// Which part of an indexed scan is visiting a process: the recent owners, ahead of the rest,
// or the listing of the root.
enum class ScanPhase : std::uint8_t { RECENT, LISTED };

// How an indexed scan fills the index: the mark of each phase tells this scan's entries from
// older ones.
struct IndexFill {
    IndexState* state{nullptr};
    ScanPhase phase{ScanPhase::RECENT};
    std::uint32_t recent_mark{0};
    std::uint32_t listed_mark{0};
};

// What every process visit needs from the scan; `fill` is null for the plain scan.
struct ScanContext {
    int proc_fd{-1};
    std::size_t root_length{0};
    std::uint64_t inode{0};
    std::span<char> descriptor_batch;
    IndexFill* fill{nullptr};
};

// How a visit of one process ended.
enum class Visit : std::uint8_t { NOT_OPENED, PASSED, FOUND };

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

// Whether the link `name` under the open directory `dir_fd` reads "socket:[N]"; stores N in
// `number` when it does. What follows the number is not looked at.
bool read_socket_link(int dir_fd, const char* name, std::uint64_t& number) {
    std::array<char, LINK_TARGET_SIZE> target{};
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

// The descriptor number a descriptor entry's name gives, when it is written as the kernel
// writes it (decimal, no sign, no leading zero) and fits; an index entry rebuilds the name
// from it.
bool descriptor_number(const char* name, std::int32_t& fd) {
    const std::string_view text(name);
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
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    fd = static_cast<std::int32_t>(value);
    return true;
}

// Whether the listing of this scan has reached the place of recent owner `pid`.
bool listing_passed(const IndexState& state, std::int32_t pid) {
    for (const RecentOwner& owner : state.recent) {
        if (owner.pid == pid && owner.visited) {
            return owner.passed;
        }
    }
    return false;
}

// Whether `seen`, met by the current scan, should replace `known` for the same socket. The
// entry should name the first holder in the listing's order: the listing replaces what older
// scans left and what a recent owner further down the listing gave, but not what this
// listing met first. Recent owners are visited out of that order, so they replace only their
// own process's older entries.
bool replaces(const IndexFill& fill, const SocketHolder& known, const SocketHolder& seen) {
    if (fill.phase == ScanPhase::RECENT) {
        return known.pid == seen.pid && known.mark != fill.recent_mark;
    }
    if (known.mark == fill.listed_mark) {
        return false;
    }
    if (known.mark == fill.recent_mark) {
        return !listing_passed(*fill.state, known.pid);
    }
    return true;
}

// Enters socket `inode`, seen as descriptor entry `name` of process `pid`, in the index.
void note_socket(IndexFill& fill, std::uint64_t inode, long pid, const char* name) {
    std::int32_t fd = 0;
    if (fill.state->full || pid > std::numeric_limits<std::int32_t>::max() ||
        !descriptor_number(name, fd)) {
        return;
    }
    const SocketHolder seen{static_cast<std::int32_t>(pid), fd,
                            fill.phase == ScanPhase::RECENT ? fill.recent_mark : fill.listed_mark};
    SocketHolder known;
    if (index_find(fill.state->index, inode, known) && !replaces(fill, known, seen)) {
        return;
    }
    if (!index_put(fill.state->index, inode, seen)) {
        fill.state->full = true;
    }
}

// Sets `owner.name` from the comm file at `path` under the directory `dir_fd`: its first line,
// at most 63 characters, without its newline. `owner.name` must be empty already; it stays so
// when the file cannot be opened or read.
void read_comm_file(int dir_fd, const char* path, SocketOwner& owner) {
    const int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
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
    read_comm_file(context.proc_fd, relative.data(), owner);
}

// Looks through the descriptor links of process `pid`; on the first that names the socket
// stores the pid and command name in `owner` and gives FOUND. An indexed scan also enters
// every socket link it reads into the index.
Visit scan_process(const ScanContext& context, long pid, SocketOwner& owner) {
    std::array<char, RELATIVE_PATH_SIZE> relative{};
    const int relative_length = std::snprintf(relative.data(), relative.size(), "%ld/fd", pid);
    if (relative_length < 0) {
        return Visit::NOT_OPENED;
    }
    // "<root>/<pid>/fd/" ahead of each descriptor's name in the path it stands for.
    const std::size_t prefix_length =
        context.root_length + static_cast<std::size_t>(relative_length) + 2;
    if (too_long_for_kernel(prefix_length - 1)) {
        return Visit::NOT_OPENED;
    }
    const int fd_dir = openat(context.proc_fd, relative.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
        return Visit::NOT_OPENED;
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
        std::uint64_t number = 0;
        if (!read_socket_link(fd_dir, name, number)) {
            continue;
        }
        if (context.fill != nullptr) {
            note_socket(*context.fill, number, pid, name);
        }
        found = number == context.inode;
    }
    if (found) {
        owner.pid = static_cast<std::int32_t>(pid);
        read_command_name(context, pid, owner);
    }
    close(fd_dir);
    return found ? Visit::FOUND : Visit::PASSED;
}

// Whether the recent owner `pid` was visited ahead of the listing by this scan; marks the
// listing as having reached its place.
bool already_visited(IndexState* state, long pid) {
    bool visited = false;
    if (state != nullptr) {
        for (RecentOwner& recent : state->recent) {
            if (recent.visited && recent.pid == pid) {
                recent.passed = true;
                visited = true;
            }
        }
    }
    return visited;
}

// Walks the root's listing in the order it delivers the processes, visiting each process not
// already visited by this scan; true when one holds the socket, its owner then in `owner`.
bool scan_listing(const ScanContext& context, IndexState* state, SocketOwner& owner) {
    std::array<char, DIRECTORY_BATCH_SIZE> process_batch{};
    DirectoryReader processes{context.proc_fd, process_batch};
    for (const char* name = next_entry(processes); name != nullptr; name = next_entry(processes)) {
        if (name[0] < '0' || name[0] > '9') {
            continue;
        }
        // The paths are built from the number, not from the entry's name.
        const long pid = std::strtol(name, nullptr, 10);
        if (pid <= 0) {
            continue;
        }
        if (!already_visited(state, pid) && scan_process(context, pid, owner) == Visit::FOUND) {
            return true;
        }
    }
    return false;
}

// The inode of the directory <root>/<pid>, which tells one process from a later one given the
// same number; 0 when it cannot be read. The directory is named relative to `dir_fd` when
// `root` is null, else as "`root`/<pid>".
std::uint64_t process_identity(int dir_fd, const char* root, std::int32_t pid) {
    std::array<char, PATH_SIZE> path{};
    const int length = root == nullptr
                           ? std::snprintf(path.data(), path.size(), "%d", pid)
                           : std::snprintf(path.data(), path.size(), "%s/%d", root, pid);
    struct stat info {};
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        fstatat(dir_fd, path.data(), &info, 0) != 0) {
        return 0;
    }
    return info.st_ino;
}

// Puts `pid` first among the recent owners, keeping the others in their order; `dir_fd` and
// `root` name its directory as for process_identity.
void note_recent_owner(IndexState& state, int dir_fd, const char* root, std::int32_t pid) {
    std::size_t at = 0;
    while (at + 1 < state.recent.size() && state.recent[at].pid != pid) {
        ++at;
    }
    RecentOwner moved = state.recent[at];
    if (moved.pid != pid) {
        moved = RecentOwner{pid, process_identity(dir_fd, root, pid)};
    }
    for (; at > 0; --at) {
        state.recent[at] = state.recent[at - 1];
    }
    state.recent[0] = moved;
}

// Drops the recent owner at `at`, moving the later ones up.
void drop_recent_owner(IndexState& state, std::size_t at) {
    for (; at + 1 < state.recent.size(); ++at) {
        state.recent[at] = state.recent[at + 1];
    }
    state.recent.back() = RecentOwner{};
}

// Makes `state` the state of an empty index for `proc_root`; false when the root's name is too
// long to keep.
bool start_over(IndexState& state, const char* proc_root) {
    index_clear(state.index);
    state.recent = {};
    state.next_mark = 1;
    state.full = false;
    const std::size_t length = std::strlen(proc_root);
    if (length >= state.root.size()) {
        state.root[0] = '\0';
        return false;
    }
    std::memcpy(state.root.data(), proc_root, length + 1);
    return true;
}

// Whether the index's entry `holder` under `proc_root` still holds socket `inode`: its
// descriptor link must still name it. On a hit stores the pid and the command name, read
// afresh, in `owner`. Full paths are used, so that a hit opens no directory; they are the
// paths a scan would build, under the same length limits.
bool believe_hit(const char* proc_root, std::uint64_t inode, const SocketHolder& holder,
                 SocketOwner& owner) {
    std::array<char, PATH_SIZE> path{};
    const int link_length =
        std::snprintf(path.data(), path.size(), "%s/%d/fd/%d", proc_root, holder.pid, holder.fd);
    std::uint64_t number = 0;
    if (link_length < 0 || static_cast<std::size_t>(link_length) > LINK_PATH_MAX_LENGTH ||
        too_long_for_kernel(static_cast<std::size_t>(link_length)) ||
        !read_socket_link(AT_FDCWD, path.data(), number) || number != inode) {
        return false;
    }
    owner.pid = holder.pid;
    owner.name[0] = '\0';
    const int comm_length =
        std::snprintf(path.data(), path.size(), "%s/%d/comm", proc_root, holder.pid);
    if (comm_length >= 0 && !too_long_for_kernel(static_cast<std::size_t>(comm_length))) {
        read_comm_file(AT_FDCWD, path.data(), owner);
    }
    return true;
}

// The miss of an indexed lookup: the recent owners first, then the rest of the listing, every
// process once, filling the index as it goes.
bool scan_with_index(const ScanContext& hit_context, IndexState& state, SocketOwner& owner) {
    std::array<char, DIRECTORY_BATCH_SIZE> descriptor_batch{};
    ScanContext context = hit_context;
    context.descriptor_batch = descriptor_batch;
    if (state.full || state.next_mark > LAST_MARK - 2) {
        index_clear(state.index);
        state.full = false;
        state.next_mark = 1;
    }
    IndexFill fill{&state, ScanPhase::RECENT, state.next_mark, state.next_mark + 1};
    state.next_mark += 2;
    context.fill = &fill;
    for (std::size_t at = 0; at < state.recent.size() && state.recent[at].pid != 0;) {
        RecentOwner& recent = state.recent[at];
        recent.passed = false;
        // A number given to a later process, or to a thread of another one, is not the owner.
        recent.visited = recent.identity != 0 &&
                         process_identity(context.proc_fd, nullptr, recent.pid) == recent.identity;
        const Visit visit =
            recent.visited ? scan_process(context, recent.pid, owner) : Visit::NOT_OPENED;
        if (visit == Visit::FOUND) {
            return true;
        }
        if (visit == Visit::NOT_OPENED) {
            drop_recent_owner(state, at);
        } else {
            ++at;
        }
    }
    fill.phase = ScanPhase::LISTED;
    return scan_listing(context, &state, owner);
}

}  // namespace

int find_process_by_socket_inode(const char* proc_root, std::uint64_t inode, SocketOwner& owner) {
    const int proc_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return 0;
    }
    std::array<char, DIRECTORY_BATCH_SIZE> descriptor_batch{};
    const ScanContext context{proc_fd, std::strlen(proc_root), inode, descriptor_batch};
    const int found = scan_listing(context, nullptr, owner) ? 1 : 0;
    close(proc_fd);
    return found;
}

int find_process_by_socket_inode_indexed(const char* proc_root, std::uint64_t inode,
                                         SocketOwner& owner) {
    IndexState& state = index_state;
    const bool same_root = std::strncmp(state.root.data(), proc_root, state.root.size()) == 0;
    SocketHolder holder;
    if (same_root && index_find(state.index, inode, holder)) {
        if (believe_hit(proc_root, inode, holder, owner)) {
            note_recent_owner(state, AT_FDCWD, proc_root, holder.pid);
            return 1;
        }
        index_forget(state.index, inode);
    }
    const int proc_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return 0;
    }
    if (!same_root && !start_over(state, proc_root)) {
        close(proc_fd);
        return find_process_by_socket_inode(proc_root, inode, owner);
    }
    const ScanContext context{proc_fd, std::strlen(proc_root), inode, {}, nullptr};
    const bool found = scan_with_index(context, state, owner);
    if (found) {
        note_recent_owner(state, proc_fd, nullptr, owner.pid);
    }
    close(proc_fd);
    return found ? 1 : 0;
}

}  // namespace flowscribe::owner
