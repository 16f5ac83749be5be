// Finding the process that holds a socket. Directories are read in large batches, and each
// descriptor link is read relative to its open directory rather than through a full path,
// which spares the kernel a walk from the root for every descriptor. The holder search keeps,
// between calls, where each socket it has passed was held, and the processes that owned the
// latest sockets found.
#include "owner/process_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "owner/text_scan.hpp"

namespace flowscribe::owner {
namespace {

constexpr std::size_t LINK_TARGET_SIZE = 64;
constexpr std::size_t RELATIVE_PATH_SIZE = 64;
constexpr std::size_t DIRECTORY_BATCH_SIZE = 32768;
constexpr std::string_view SOCKET_PREFIX = "socket:[";
constexpr std::size_t RECENT_OWNER_COUNT = 8;
constexpr std::size_t LISTING_CAPACITY = 65536;
// Under the root: the number the kernel gave out last in its process namespace.
constexpr const char* LAST_PID_FILE = "sys/kernel/ns_last_pid";

// One open directory and the entries of its last batch not yet handed out.
struct DirectoryReader {
    int fd{-1};
    std::span<char> batch;
    std::size_t filled{0};
    std::size_t offset{0};
};

// A process, and the identity that tells it from a later process (or a thread of another one)
// given the same number: the inode of its <root>/<pid> directory.
struct ProcessRef {
    std::int32_t pid{0};  // 0: an empty place
    std::uint32_t identity{0};
};

// What the holder search keeps between calls, for the one root it was filled under.
struct SearchState {
    std::array<char, PATH_SIZE> root{};
    SocketIndex index;
    std::array<ProcessRef, RECENT_OWNER_COUNT> recent{};  // the latest owner first
    bool full{false};  // a put was refused; the next search starts from an empty index
};

std::array<IndexSlot, SOCKET_INDEX_SLOTS> index_slots{};
SearchState search_state{.index = {index_slots}};

// Descriptors kept for the processes named most recently, the latest first: a comm file, read
// afresh for every line, and a pidfd. A process is known by its number and identity; all of
// them belong to one root.
struct HolderFiles {
    std::int32_t pid{0};  // 0: an empty place
    std::uint32_t identity{0};
    int comm_fd{-1};
    int pid_fd{-1};
};

std::array<HolderFiles, RECENT_OWNER_COUNT> holder_files{};
std::array<char, PATH_SIZE> holder_files_root{};

// The processes of one listing, to be put in order; kept here rather than on the stack.
std::array<std::int32_t, LISTING_CAPACITY> listed_pids{};

// What visiting the processes under one open root needs.
struct ScanContext {
    int proc_fd{-1};
    std::size_t root_length{0};
    std::span<char> descriptor_batch;
};

// Told of each socket descriptor a visit passes: the socket's inode and the descriptor's entry
// name. Returns true to end the visit there.
using SocketVisitor = bool (*)(void* context, std::uint64_t inode, const char* name);

// How a visit of one process ended.
enum class Visit : std::uint8_t { NOT_OPENED, PASSED, STOPPED };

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

// The process number an entry of the root names, or 0 when it names none. The paths are built
// from the number, not from the entry's name.
long process_number(const char* name) {
    if (name[0] < '0' || name[0] > '9') {
        return 0;
    }
    const long pid = std::strtol(name, nullptr, 10);
    return pid > 0 ? pid : 0;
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

// Sets `owner.name` from the open comm file `fd`, read from its start: its first line, at most
// 63 characters, without its newline. `owner.name` must be empty already; it stays so when the
// file cannot be read. Returns false when reading failed.
bool read_comm_from(int fd, SocketOwner& owner) {
    // Up to 63 bytes, ending after the first newline, as fgets with 64 bytes takes them.
    std::array<char, COMMAND_NAME_SIZE> text{};
    std::size_t length = 0;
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
    const std::size_t name_length = std::strlen(owner.name.data());
    if (name_length > 0 && owner.name[name_length - 1] == '\n') {
        owner.name[name_length - 1] = '\0';
    }
    return true;
}

// The comm file of process `pid` under `proc_root`, opened; -1 when it cannot be.
int open_comm_file(const char* proc_root, std::int32_t pid) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%d/comm", proc_root, pid);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        too_long_for_kernel(static_cast<std::size_t>(length))) {
        return -1;
    }
    return open(path.data(), O_RDONLY | O_CLOEXEC);
}

// Hands each socket descriptor of process `pid` to `visitor`, in the order of its descriptor
// directory, until the visitor ends the visit.
Visit visit_sockets(const ScanContext& context, long pid, SocketVisitor visitor, void* state) {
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
    Visit visit = Visit::PASSED;
    for (const char* name = next_entry(descriptors); name != nullptr && visit == Visit::PASSED;
         name = next_entry(descriptors)) {
        if (name[0] == '.') {
            continue;
        }
        const std::size_t link_length = prefix_length + std::strlen(name);
        std::uint64_t number = 0;
        if (too_long_for_kernel(link_length) || !read_socket_link(fd_dir, name, number)) {
            continue;
        }
        if (visitor(state, number, name)) {
            visit = Visit::STOPPED;
        }
    }
    close(fd_dir);
    return visit;
}

// The identity of process `pid`: the inode of the directory <root>/<pid>, named relative to
// `dir_fd` when `root` is null, else as "`root`/<pid>"; 0 when it cannot be read.
std::uint32_t process_identity(int dir_fd, const char* root, std::int32_t pid) {
    std::array<char, PATH_SIZE> path{};
    const int length = root == nullptr
                           ? std::snprintf(path.data(), path.size(), "%d", pid)
                           : std::snprintf(path.data(), path.size(), "%s/%d", root, pid);
    struct stat info {};
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        fstatat(dir_fd, path.data(), &info, 0) != 0) {
        return 0;
    }
    // Proc gives its inodes 32-bit numbers; elsewhere the low half tells directories apart.
    return static_cast<std::uint32_t>(info.st_ino);
}

// The plain scan's visitor: ends the visit at the socket sought.
bool is_sought(void* sought, std::uint64_t inode, const char* /*name*/) {
    return inode == *static_cast<const std::uint64_t*>(sought);
}

// One process being visited by the holder search, and what the search has found so far.
struct IndexingVisit {
    SearchState* state{nullptr};
    std::uint64_t sought{0};
    ProcessRef process{};
    bool found{false};
    SocketHolder holder{};
};

// The holder search's visitor: enters every socket in the index and notes the socket sought.
// A visit is never cut short, so that the index learns every socket of a busy process at once.
bool enter_socket(void* visit_state, std::uint64_t inode, const char* name) {
    auto& visit = *static_cast<IndexingVisit*>(visit_state);
    std::int32_t fd = -1;
    const bool indexable = descriptor_number(name, fd);
    const SocketHolder seen{visit.process.pid, fd, visit.process.identity};
    if (indexable && !visit.state->full && !index_put(visit.state->index, inode, seen)) {
        visit.state->full = true;
    }
    if (inode == visit.sought && !visit.found) {
        visit.found = true;
        visit.holder = seen;
    }
    return false;
}

// Visits `process` for the holder search; true when it holds the socket sought.
bool visit_for_search(const ScanContext& context, IndexingVisit& visit, ProcessRef process,
                      Visit& how) {
    visit.process = process;
    how = visit_sockets(context, process.pid, enter_socket, &visit);
    return visit.found;
}

// The number the kernel gave out last under `root`'s process namespace, or -1 when it cannot be
// read (a proc tree of files, for one).
long last_process_number(const char* root) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", root, LAST_PID_FILE);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return -1;
    }
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::array<char, 32> text{};
    const ssize_t count = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (count <= 0) {
        return -1;
    }
    return std::strtol(text.data(), nullptr, 10);
}

// Puts `pids` in the order the kernel gave their numbers out, the newest first: down from
// `last`, then down from the top of the range, where the numbers given out before the last
// wrap-around are.
void order_newest_first(std::span<std::int32_t> pids, long last) {
    const auto age = [last](std::int32_t pid) { return static_cast<std::uint32_t>(last - pid); };
    std::sort(pids.begin(), pids.end(),
              [&age](std::int32_t a, std::int32_t b) { return age(a) < age(b); });
}

// Whether `pid` is among the `count` first of `visited`.
bool among(std::span<const ProcessRef> visited, std::int32_t pid) {
    return std::any_of(visited.begin(), visited.end(),
                       [pid](const ProcessRef& p) { return p.pid == pid; });
}

// Puts `process` first among the recent owners, keeping the others in their order.
void note_recent_owner(SearchState& state, ProcessRef process) {
    std::size_t at = 0;
    while (at + 1 < state.recent.size() && state.recent[at].pid != process.pid) {
        ++at;
    }
    for (; at > 0; --at) {
        state.recent[at] = state.recent[at - 1];
    }
    state.recent[0] = process;
}

// Drops the recent owner at `at`, moving the later ones up.
void drop_recent_owner(SearchState& state, std::size_t at) {
    for (; at + 1 < state.recent.size(); ++at) {
        state.recent[at] = state.recent[at + 1];
    }
    state.recent.back() = ProcessRef{};
}

// Makes `state` the state of an empty index for `proc_root`; false when the root's name is too
// long to keep (no path under it would fit anyway).
bool start_over(SearchState& state, const char* proc_root) {
    index_clear(state.index);
    state.recent = {};
    state.full = false;
    const std::size_t length = std::strlen(proc_root);
    if (length >= state.root.size()) {
        state.root[0] = '\0';
        return false;
    }
    std::memcpy(state.root.data(), proc_root, length + 1);
    return true;
}

// Whether the index's entry `holder` under `proc_root` still holds socket `inode`: its process
// must be the same one and its descriptor link must still name the socket. Full paths are used,
// so that a hit opens no directory; they are the paths a scan would build, under the same
// length limits.
bool still_holds(const char* proc_root, std::uint64_t inode, const SocketHolder& holder) {
    if (holder.identity == 0 ||
        process_identity(AT_FDCWD, proc_root, holder.pid) != holder.identity) {
        return false;
    }
    std::array<char, PATH_SIZE> path{};
    const int link_length =
        std::snprintf(path.data(), path.size(), "%s/%d/fd/%d", proc_root, holder.pid, holder.fd);
    std::uint64_t number = 0;
    return link_length >= 0 && !too_long_for_kernel(static_cast<std::size_t>(link_length)) &&
           read_socket_link(AT_FDCWD, path.data(), number) && number == inode;
}

// The recent owners, each still the same process, then the listed processes newest first, as
// far as `reach` allows; true with the holder in `visit` when one holds the socket.
bool search_processes(const ScanContext& context, Reach reach, const char* proc_root,
                      IndexingVisit& visit) {
    SearchState& state = *visit.state;
    std::array<ProcessRef, RECENT_OWNER_COUNT> visited{};
    std::size_t visited_count = 0;
    for (std::size_t at = 0; at < state.recent.size() && state.recent[at].pid != 0;) {
        const ProcessRef recent = state.recent[at];
        Visit how = Visit::NOT_OPENED;
        // A number given to a later process, or to a thread of another one, is not the owner.
        const bool same = recent.identity != 0 &&
                          process_identity(context.proc_fd, nullptr, recent.pid) == recent.identity;
        if (same && visit_for_search(context, visit, recent, how)) {
            return true;
        }
        if (how == Visit::NOT_OPENED) {
            drop_recent_owner(state, at);
        } else {
            visited[visited_count++] = recent;
            ++at;
        }
    }

    std::array<char, DIRECTORY_BATCH_SIZE> process_batch{};
    DirectoryReader processes{context.proc_fd, process_batch};
    std::size_t count = 0;
    for (const char* name = next_entry(processes); name != nullptr; name = next_entry(processes)) {
        const long pid = process_number(name);
        if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max() ||
            among(std::span(visited).first(visited_count), static_cast<std::int32_t>(pid))) {
            continue;
        }
        if (count < listed_pids.size()) {
            listed_pids[count++] = static_cast<std::int32_t>(pid);
            continue;
        }
        // Past what can be put in order: looked at as listed, if at all.
        const auto process = static_cast<std::int32_t>(pid);
        Visit how = Visit::NOT_OPENED;
        if (allows_costly_steps(reach) &&
            visit_for_search(context, visit,
                             {process, process_identity(context.proc_fd, nullptr, process)}, how)) {
            return true;
        }
    }
    const std::span<std::int32_t> listed = std::span(listed_pids).first(count);
    long last = last_process_number(proc_root);
    if (last < 0) {
        last = count == 0 ? 0 : *std::max_element(listed.begin(), listed.end());
    }
    order_newest_first(listed, last);
    for (std::size_t at = 0; at < listed.size(); ++at) {
        if (at >= QUICK_NEWEST_PROCESSES && !allows_costly_steps(reach)) {
            break;
        }
        const std::int32_t pid = listed[at];
        Visit how = Visit::NOT_OPENED;
        if (visit_for_search(context, visit, {pid, process_identity(context.proc_fd, nullptr, pid)},
                             how)) {
            return true;
        }
    }
    return false;
}

// Closes what `files` keeps and empties its place.
void forget_files(HolderFiles& files) {
    if (files.comm_fd >= 0) {
        close(files.comm_fd);
    }
    if (files.pid_fd >= 0) {
        close(files.pid_fd);
    }
    files = HolderFiles{};
}

// The kept files of `holder` under `proc_root`, put first: its place if it has one, else a new
// empty one in place of the least recent (whose descriptors are closed).
HolderFiles& files_of(const char* proc_root, const SocketHolder& holder) {
    if (std::strncmp(holder_files_root.data(), proc_root, holder_files_root.size()) != 0) {
        for (HolderFiles& files : holder_files) {
            forget_files(files);
        }
        std::snprintf(holder_files_root.data(), holder_files_root.size(), "%s", proc_root);
    }
    std::size_t at = 0;
    while (at + 1 < holder_files.size() &&
           (holder_files[at].pid != holder.pid || holder_files[at].identity != holder.identity)) {
        ++at;
    }
    HolderFiles moved = holder_files[at];
    if (moved.pid != holder.pid || moved.identity != holder.identity) {
        forget_files(holder_files[at]);
        moved = HolderFiles{holder.pid, holder.identity};
    }
    for (; at > 0; --at) {
        holder_files[at] = holder_files[at - 1];
    }
    holder_files[0] = moved;
    return holder_files[0];
}

}  // namespace

int find_process_by_socket_inode(const char* proc_root, std::uint64_t inode, SocketOwner& owner) {
    const int proc_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return 0;
    }
    std::array<char, DIRECTORY_BATCH_SIZE> process_batch{};
    std::array<char, DIRECTORY_BATCH_SIZE> descriptor_batch{};
    const ScanContext context{proc_fd, std::strlen(proc_root), descriptor_batch};
    DirectoryReader processes{proc_fd, process_batch};
    int found = 0;
    std::uint64_t sought = inode;
    for (const char* name = next_entry(processes); name != nullptr && found == 0;
         name = next_entry(processes)) {
        const long pid = process_number(name);
        if (pid > 0 && visit_sockets(context, pid, is_sought, &sought) == Visit::STOPPED) {
            owner.pid = static_cast<std::int32_t>(pid);
            read_command_name(proc_root, owner.pid, owner);
            found = 1;
        }
    }
    close(proc_fd);
    return found;
}

bool find_socket_holder(const char* proc_root, std::uint64_t inode, Reach reach,
                        SocketHolder& holder) {
    SearchState& state = search_state;
    const bool same_root = std::strncmp(state.root.data(), proc_root, state.root.size()) == 0;
    SocketHolder known;
    if (same_root && index_find(state.index, inode, known)) {
        if (still_holds(proc_root, inode, known)) {
            note_recent_owner(state, {known.pid, known.identity});
            holder = known;
            return true;
        }
        index_forget(state.index, inode);
    }
    if ((!same_root && !start_over(state, proc_root)) || !reach.searches) {
        return false;
    }
    const int proc_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return false;
    }
    if (state.full) {
        index_clear(state.index);
        state.full = false;
    }
    std::array<char, DIRECTORY_BATCH_SIZE> descriptor_batch{};
    const ScanContext context{proc_fd, std::strlen(proc_root), descriptor_batch};
    IndexingVisit visit{.state = &state, .sought = inode};
    const bool found = search_processes(context, reach, proc_root, visit);
    close(proc_fd);
    if (found) {
        note_recent_owner(state, visit.process);
        holder = visit.holder;
    }
    return found;
}

bool remembered_holder(const char* proc_root, std::uint64_t inode, SocketHolder& holder) {
    const SearchState& state = search_state;
    return std::strncmp(state.root.data(), proc_root, state.root.size()) == 0 &&
           index_find(state.index, inode, holder);
}

void note_holder(const SocketHolder& holder) {
    note_recent_owner(search_state, {holder.pid, holder.identity});
}

void read_command_name(const char* proc_root, std::int32_t pid, SocketOwner& owner) {
    owner.name[0] = '\0';
    const int fd = open_comm_file(proc_root, pid);
    if (fd >= 0) {
        read_comm_from(fd, owner);
        close(fd);
    }
}

void name_holder(const char* proc_root, const SocketHolder& holder, SocketOwner& owner) {
    owner.pid = holder.pid;
    owner.name[0] = '\0';
    HolderFiles& files = files_of(proc_root, holder);
    if (files.comm_fd < 0) {
        files.comm_fd = open_comm_file(proc_root, holder.pid);
    }
    // A descriptor of a process that has ended reads nothing: its number may belong to the
    // holder found now, so the name is read from the path once more.
    if (files.comm_fd >= 0 && !read_comm_from(files.comm_fd, owner)) {
        close(files.comm_fd);
        files.comm_fd = open_comm_file(proc_root, holder.pid);
        if (files.comm_fd >= 0) {
            read_comm_from(files.comm_fd, owner);
        }
    }
}

int holder_pidfd(const char* proc_root, const SocketHolder& holder) {
    HolderFiles& files = files_of(proc_root, holder);
    if (files.pid_fd < 0) {
        files.pid_fd = static_cast<int>(syscall(SYS_pidfd_open, holder.pid, 0));
    }
    return files.pid_fd;
}

void close_holder_files() {
    for (HolderFiles& files : holder_files) {
        forget_files(files);
    }
}

int find_process_by_socket_inode_indexed(const char* proc_root, std::uint64_t inode,
                                         SocketOwner& owner) {
    SocketHolder holder;
    if (!find_socket_holder(proc_root, inode, Reach::FULL, holder)) {
        return 0;
    }
    owner.pid = holder.pid;
    read_command_name(proc_root, holder.pid, owner);
    return 1;
}

}  // namespace flowscribe::owner
