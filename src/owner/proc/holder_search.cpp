// The holder search: a remembered holder checked by its link, else the recent owners, then the
// listed processes newest first, each one's sockets entered in the index as it is read.
#include "owner/proc/holder_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "owner/proc/descriptor_walk.hpp"
#include "owner/proc/directory_reader.hpp"

namespace flowscribe::owner {
namespace {

// Under the root: the number the kernel gave out last in its process namespace.
constexpr const char* LAST_PID_FILE = "sys/kernel/ns_last_pid";

// One process being visited by the search, and what the search has found so far.
struct IndexingVisit {
    HolderSearch* search{nullptr};
    std::uint64_t sought{0};
    ProcessRef process{};
    bool found{false};
    SocketHolder holder{};
};

// Enters every socket in the index that it does not hold yet (the first holder met, the newest,
// stays: a stale entry is found out and forgotten when it is looked up) and notes the socket
// sought. A visit is never cut short, so that the index learns every socket of a busy process
// at once.
void enter_socket(void* visit_state, std::uint64_t inode, const char* name) {
    auto& visit = *static_cast<IndexingVisit*>(visit_state);
    std::int32_t fd = -1;
    const bool indexable = descriptor_number(name, fd);
    const SocketHolder seen{visit.process.pid, fd, visit.process.identity};
    SocketHolder entered;
    if (indexable && !visit.search->full && !index_find(visit.search->index, inode, entered) &&
        !index_put(visit.search->index, inode, seen)) {
        visit.search->full = true;
    }
    if (inode == visit.sought && !visit.found) {
        visit.found = true;
        visit.holder = seen;
    }
}

// Visits `process`; false when its descriptors could not be opened.
bool visit_process(const ScanContext& context, IndexingVisit& visit, ProcessRef process) {
    visit.process = process;
    return visit_sockets(context, process.pid, enter_socket, &visit);
}

// The number the kernel gave out last under `root`'s process namespace, or -1 when it cannot be
// read (a proc tree of files, for one).
long last_process_number(const char* root) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", root, LAST_PID_FILE);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return -1;
    }
    std::array<char, 32> text{};
    if (read_small_file(AT_FDCWD, path.data(), std::span(text).first(text.size() - 1)) == 0) {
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

// The most changed processes moved up in one pass; any more are visited in their turn.
constexpr std::size_t MOST_MOVED_UP = 64;

// The listed processes one pass glances at, at most; past them its round of the listing only
// counts the descriptors of those visited before, until MOST_MOVED_UP changed are found.
constexpr std::size_t MOST_GLANCED = 1024;

// A latest owner with more descriptors than this is glanced at with the others before it is
// read whole, by a lookup that has a lone event's time: its visit would cost as much as
// glancing at hundreds of processes. A lookup that others wait behind reads it first, as a
// busy server or client is the likeliest holder and its new socket seldom its newest.
constexpr std::int64_t SMALL_PROCESS = 64;

// How many descriptors process `pid` has open, as the kernel gives the size of its descriptor
// directory under the open root; -1 when it cannot be read.
std::int64_t descriptor_count(int proc_fd, std::int32_t pid) {
    std::array<char, 32> name{};
    const int length = std::snprintf(name.data(), name.size(), "%d/fd", pid);
    struct stat info {};
    if (length < 0 || static_cast<std::size_t>(length) >= name.size() ||
        fstatat(proc_fd, name.data(), &info, 0) != 0) {
        return -1;
    }
    return info.st_size;
}

// Whether the kernel under the open root counts descriptors: the daemon's own directory of them
// has a size, with its descriptors open. Asked once.
bool counts_descriptors(HolderSearch& search, int proc_fd) {
    if (search.counts_kept == 0) {
        struct stat info {};
        search.counts_kept =
            fstatat(proc_fd, "self/fd", &info, 0) == 0 && info.st_size > 0 ? 1 : -1;
    }
    return search.counts_kept > 0;
}

DescriptorCount& count_of(HolderSearch& search, std::int32_t pid) {
    return search.counts[static_cast<std::uint32_t>(pid) % COUNT_SLOTS];
}

// Notes that `pid` has `count` descriptors open now (-1: not known), before a visit.
void note_count(HolderSearch& search, std::int32_t pid, std::int64_t count) {
    count_of(search, pid) = count >= 0 ? DescriptorCount{pid, count} : DescriptorCount{};
}

// Notes how many descriptors `pid` has open now, before a visit.
void note_count(const ScanContext& context, HolderSearch& search, std::int32_t pid) {
    note_count(search, pid, descriptor_count(context.proc_fd, pid));
}

// Whether `pid` has the same number of descriptors open as when it was last visited.
bool count_unchanged(const ScanContext& context, HolderSearch& search, std::int32_t pid) {
    const DescriptorCount& last = count_of(search, pid);
    return last.pid == pid && descriptor_count(context.proc_fd, pid) == last.count;
}

// A descriptor count not read yet.
constexpr std::int64_t COUNT_NOT_READ = -2;

// Visits the listed process at `at` and marks it visited (0). Where the kernel counts them, its
// descriptors are counted first (`count` where the caller has just read it): one opened during
// the walk is then a change at the next pass.
void visit_listed(const ScanContext& context, IndexingVisit& visit, std::size_t at, bool counting,
                  std::int64_t count = COUNT_NOT_READ) {
    HolderSearch& search = *visit.search;
    const std::int32_t pid = search.listed[at];
    if (pid == 0) {
        return;
    }
    search.listed[at] = 0;
    if (counting) {
        note_count(search, pid,
                   count == COUNT_NOT_READ ? descriptor_count(context.proc_fd, pid) : count);
    }
    visit_process(context, visit, {pid, process_identity(context.proc_fd, nullptr, pid)});
}

// Drops `process` from the recent owners, where it still is.
void drop_if_recent(RecentOwners& recent, const ProcessRef& process) {
    for (std::size_t at = 0; at < recent.owners.size(); ++at) {
        const ProcessRef& owner = recent.owners[at].process;
        if (owner.pid == process.pid && owner.identity == process.identity) {
            drop_recent_owner(recent, at);
            return;
        }
    }
}

// Visits recent owner `process` if it is still the same process, noting its descriptor count
// first where counted; drops it from the recent owners otherwise. True when visited.
bool visit_recent(const ScanContext& context, IndexingVisit& visit, const ProcessRef& process,
                  bool counting) {
    HolderSearch& search = *visit.search;
    // A number given to a later process, or to a thread of another one, is not the owner.
    const bool same = process.identity != 0 &&
                      process_identity(context.proc_fd, nullptr, process.pid) == process.identity;
    if (same && counting) {
        note_count(context, search, process.pid);
    }
    if (!same || !visit_process(context, visit, process)) {
        drop_if_recent(search.recent, process);
        return false;
    }
    return true;
}

// Goes on through the listing: the newest first, then (where the kernel counts descriptors) the
// changed ones, those never visited, and the rest.
bool continue_listing(const ScanContext& context, Reach reach, IndexingVisit& visit) {
    HolderSearch& search = *visit.search;
    SearchPass& pass = search.pass;
    const bool counting = counts_descriptors(search, context.proc_fd);
    const std::size_t newest_end =
        counting ? std::min(pass.listed_count, NEWEST_FIRST) : pass.listed_count;
    while (!visit.found && pass.listed_at < newest_end && allows_costly_steps(reach)) {
        visit_listed(context, visit, pass.listed_at++, counting);
    }
    if (!counting) {
        return visit.found;
    }
    while (!visit.found && pass.listed_at < pass.changed_end && allows_costly_steps(reach)) {
        visit_listed(context, visit, pass.listed_at++, counting);
    }
    for (; !visit.found && pass.left_at < pass.recent_count && allows_costly_steps(reach);
         ++pass.left_at) {
        if ((pass.recent_left & (1U << pass.left_at)) != 0) {
            visit_recent(context, visit, pass.recent[pass.left_at], counting);
        }
    }
    for (; !visit.found && pass.unseen_at < pass.listed_count && allows_costly_steps(reach);
         ++pass.unseen_at) {
        const std::int32_t pid = search.listed[pass.unseen_at];
        if (pid != 0 && count_of(search, pid).pid != pid) {
            visit_listed(context, visit, pass.unseen_at, counting);
        }
    }
    for (; !visit.found && pass.rest_at < pass.listed_count && allows_costly_steps(reach);
         ++pass.rest_at) {
        visit_listed(context, visit, pass.rest_at, counting);
    }
    return visit.found;
}

// Whether `pid` is among `visited`.
bool among(std::span<const ProcessRef> visited, std::int32_t pid) {
    return std::any_of(visited.begin(), visited.end(),
                       [pid](const ProcessRef& p) { return p.pid == pid; });
}

// Whether the index's entry `holder` under `proc_root` still holds socket `inode`: its process
// must be the same one and its descriptor link must still name the socket. A recent owner's
// link is read through the directory kept for it; any other's by its full path, so that a hit
// opens no directory. Both are held to the length limits of the paths a scan would build.
bool still_holds(const char* proc_root, RecentOwners& recent, std::uint64_t inode,
                 const SocketHolder& holder) {
    bool holds = false;
    if (recent_owner_holds(proc_root, recent, holder, inode, holds)) {
        return holds;
    }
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

// Begins the batch's pass: the recent owners as they are now, the listing still to come.
void begin_pass(HolderSearch& search) {
    SearchPass& pass = search.pass;
    pass = SearchPass{.batch = search.batch};
    for (const RecentOwner& owner : search.recent.owners) {
        if (owner.process.pid != 0) {
            pass.recent[pass.recent_count++] = owner.process;
        }
    }
}

// Lists the processes under the open root into `search.listed`, newest first, leaving out the
// pass's recent owners. Processes past what the listing can hold are visited as they are
// listed, while `reach` allows and the socket is not found yet.
void list_processes(const ScanContext& context, const char* proc_root, Reach reach,
                    IndexingVisit& visit) {
    HolderSearch& search = *visit.search;
    SearchPass& pass = search.pass;
    const std::span<const ProcessRef> recent = std::span(pass.recent).first(pass.recent_count);
    std::array<char, DIRECTORY_BATCH_SIZE> process_batch{};
    DirectoryReader processes{context.proc_fd, process_batch};
    std::size_t count = 0;
    for (const char* name = next_entry(processes); name != nullptr; name = next_entry(processes)) {
        const long pid = process_number(name);
        if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max() ||
            among(recent, static_cast<std::int32_t>(pid))) {
            continue;
        }
        if (count < search.listed.size()) {
            search.listed[count++] = static_cast<std::int32_t>(pid);
            continue;
        }
        const auto process = static_cast<std::int32_t>(pid);
        if (!visit.found && allows_costly_steps(reach)) {
            visit_process(context, visit,
                          {process, process_identity(context.proc_fd, nullptr, process)});
        }
    }
    const std::span<std::int32_t> listed = std::span(search.listed).first(count);
    long last = last_process_number(proc_root);
    if (last < 0) {
        last = count == 0 ? 0 : *std::max_element(listed.begin(), listed.end());
    }
    order_newest_first(listed, last);
    pass.listed = true;
    pass.listed_count = count;
    pass.listed_at = 0;
}

// Glances at process `pid`, which has `count` descriptors open: notes it in `visit` where its
// newest descriptor is the socket sought. A process given its descriptors as the kernel gives
// them, the lowest free number first, holds its newest at `count - 1` unless it has closed one
// below it since, so a socket just opened by a process of many descriptors is found without
// reading them all. The place is only where to look: the link names the socket, read again
// after the process's identity (`expected` where it is known, else as it is now).
void glance(const ScanContext& context, IndexingVisit& visit, std::int32_t pid,
            std::uint32_t expected, std::int64_t count) {
    if (count <= 0 || count > std::numeric_limits<std::int32_t>::max()) {
        return;
    }
    const auto fd = static_cast<std::int32_t>(count - 1);
    std::uint64_t inode = 0;
    if (!read_descriptor_socket(context, pid, fd, inode) || inode != visit.sought) {
        return;
    }
    const std::uint32_t identity = process_identity(context.proc_fd, nullptr, pid);
    if (identity == 0 || (expected != 0 && identity != expected) ||
        !read_descriptor_socket(context, pid, fd, inode) || inode != visit.sought) {
        return;
    }
    visit.found = true;
    visit.process = {pid, identity};
    visit.holder = {pid, fd, identity};
}

// Goes on with the pass's glancing round, which reads each process's descriptor count once and
// glances at it: the recent owners, then the first MOST_GLANCED of the listing not yet visited.
// Past NEWEST_FIRST, the listed processes whose count changed since their last visit
// are moved up, to just after where the round has come, in their order, at most MOST_MOVED_UP
// of them; past MOST_GLANCED, only the counts of those visited before are read, until that many
// are found. Stops where it finds the socket or `reach` no longer allows costly steps; the next
// lookup of the batch goes on with it.
void glancing_round(const ScanContext& context, Reach reach, IndexingVisit& visit) {
    HolderSearch& search = *visit.search;
    SearchPass& pass = search.pass;
    for (; !visit.found && pass.recent_glanced < pass.recent_count && allows_costly_steps(reach);
         ++pass.recent_glanced) {
        const ProcessRef& owner = pass.recent[pass.recent_glanced];
        glance(context, visit, owner.pid, owner.identity,
               descriptor_count(context.proc_fd, owner.pid));
    }
    for (; !visit.found && pass.round_at < pass.listed_count; ++pass.round_at) {
        const std::size_t at = pass.round_at;
        if ((at & 63U) == 0 && !allows_costly_steps(reach)) {
            return;
        }
        const bool glancing = at < MOST_GLANCED;
        const bool moving = at >= NEWEST_FIRST && pass.changed_end - NEWEST_FIRST < MOST_MOVED_UP;
        if (!glancing && !moving) {
            break;
        }
        const std::int32_t pid = search.listed[at];
        const DescriptorCount last = count_of(search, pid);
        const bool seen = pid != 0 && last.pid == pid;
        if (pid == 0 || (!glancing && !seen)) {
            continue;
        }
        const std::int64_t count = descriptor_count(context.proc_fd, pid);
        if (glancing) {
            glance(context, visit, pid, 0, count);
        }
        if (moving && seen && count != last.count) {
            // Moved up one place past the others between, which keep their order.
            const std::span<std::int32_t> between =
                std::span(search.listed).subspan(pass.changed_end, at - pass.changed_end + 1);
            std::rotate(between.begin(), between.end() - 1, between.end());
            ++pass.changed_end;
        }
    }
    if (visit.found) {
        return;
    }
    pass.counted = true;
    pass.unseen_at = pass.changed_end;
    pass.rest_at = pass.changed_end;
}

// Visits the pass's recent owners not visited yet, one at least whatever `reach` allows and
// with `first_only` no more, but for those left for later: where the kernel counts descriptors, all
// but the latest whose count has not changed since their last visit. The latest is asked whatever
// its count: a server that accepts a connection and closes another keeps it.
void visit_recent_owners(const ScanContext& context, Reach reach, IndexingVisit& visit,
                         bool counting, bool first_only) {
    HolderSearch& search = *visit.search;
    SearchPass& pass = search.pass;
    bool visited = false;
    while (!visit.found && pass.recent_at < pass.recent_count &&
           (!visited || (!first_only && allows_costly_steps(reach)))) {
        const std::size_t at = pass.recent_at++;
        if (at > 0 && counting && count_unchanged(context, search, pass.recent[at].pid)) {
            pass.recent_left |= 1U << at;
            continue;
        }
        visited = visit_recent(context, visit, pass.recent[at], counting) || visited;
    }
}

// Goes on with the pass until it finds the socket, comes to its end, or `reach` stops it: the
// latest recent owner (one visit whatever the reach: the next where it has ended); where the
// kernel counts descriptors, those of the newest NEWEST_FIRST processes that hold at most
// SMALL_PROCESS descriptors, the glancing round and the rest of the newest; the other
// recent owners still the same processes, then the rest of the listing. Where the latest holds
// more than SMALL_PROCESS descriptors and no other event waits (the reach is on the daemon's
// CPU time), it waits with the others until after the round. True with
// the holder in `visit` when found.
bool continue_pass(const ScanContext& context, Reach reach, const char* proc_root,
                   IndexingVisit& visit) {
    HolderSearch& search = *visit.search;
    SearchPass& pass = search.pass;
    const bool counting = counts_descriptors(search, context.proc_fd);
    if (!pass.ordered) {
        pass.ordered = true;
        pass.latest_later = counting && pass.recent_count > 0 && reach.costly_until.cpu_time &&
                            allows_costly_steps(reach) &&
                            descriptor_count(context.proc_fd, pass.recent[0].pid) > SMALL_PROCESS;
    }
    if (!pass.latest_later && pass.recent_at == 0) {
        visit_recent_owners(context, reach, visit, counting, true);
    }
    if (visit.found || !allows_costly_steps(reach)) {
        return visit.found;
    }
    if (counting && !pass.counted) {
        if (!pass.listed) {
            list_processes(context, proc_root, reach, visit);
            pass.changed_end = std::min(pass.listed_count, NEWEST_FIRST);
        }
        // The newest that hold few descriptors are read whole first: a program just started
        // holds its socket wherever its start left a free number. The others wait for the round.
        for (std::size_t at = 0;
             at < pass.changed_end && !visit.found && allows_costly_steps(reach); ++at) {
            const std::int32_t pid = search.listed[at];
            const std::int64_t count = pid != 0 ? descriptor_count(context.proc_fd, pid) : 0;
            if (pid != 0 && count <= SMALL_PROCESS) {
                visit_listed(context, visit, at, counting, count);
            }
        }
        if (!visit.found && allows_costly_steps(reach)) {
            glancing_round(context, reach, visit);
        }
        if (visit.found || !allows_costly_steps(reach)) {
            return visit.found;
        }
    }
    visit_recent_owners(context, reach, visit, counting, false);
    if (visit.found || !allows_costly_steps(reach)) {
        return visit.found;
    }
    if (!pass.listed) {
        list_processes(context, proc_root, reach, visit);
    }
    return continue_listing(context, reach, visit);
}

// The index over the search's own slots.
SocketIndex& index_of(HolderSearch& search) {
    if (search.index.slots.empty()) {
        search.index.slots = search.slots;
    }
    return search.index;
}

}  // namespace

bool find_socket_holder(const char* proc_root, HolderSearch& search, std::uint64_t inode,
                        Reach reach, SocketHolder& holder) {
    index_of(search);
    // A holder the index no longer believes may be one the pass has gone past already.
    bool pass_passed_holder = false;
    SocketHolder known;
    if (index_find(search.index, inode, known)) {
        if (still_holds(proc_root, search.recent, inode, known)) {
            put_first(search.recent, {known.pid, known.identity});
            holder = known;
            return true;
        }
        index_forget(search.index, inode);
        pass_passed_holder = true;
    }
    if (!reach.searches) {
        return false;
    }
    // Whoever will have the answer however long it takes may ask of sockets newer than the
    // batch's pass.
    const bool unbounded = reach.costly_until.at_ns == INT64_MAX;
    if (unbounded || pass_passed_holder || search.pass.batch != search.batch || search.full) {
        if (search.full) {
            index_clear(search.index);
            search.full = false;
        }
        begin_pass(search);
    }
    const int proc_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return false;
    }
    std::array<char, DIRECTORY_BATCH_SIZE> descriptor_batch{};
    const ScanContext context{proc_fd, std::strlen(proc_root), descriptor_batch};
    IndexingVisit visit{.search = &search, .sought = inode};
    const bool found = continue_pass(context, reach, proc_root, visit);
    close(proc_fd);
    if (found) {
        put_first(search.recent, visit.process);
        holder = visit.holder;
    }
    return found;
}

void start_search_batch(HolderSearch& search) {
    ++search.batch;
}

int find_process_by_socket_inode(const char* proc_root, HolderSearch& search, std::uint64_t inode,
                                 SocketOwner& owner) {
    SocketHolder holder;
    if (!find_socket_holder(proc_root, search, inode, Reach::FULL, holder)) {
        return 0;
    }
    name_holder(proc_root, search.recent, holder, owner);
    return 1;
}

void close_holder_search(HolderSearch& search) {
    forget_recent_owners(search.recent);
}

}  // namespace flowscribe::owner
