// The recent owners: a short move-to-front list, with the descriptors kept for each.
#include "owner/proc/recent_owners.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "clock/monotonic_clock.hpp"
#include "owner/proc/command_name.hpp"
#include "owner/proc/process_start.hpp"

namespace flowscribe::owner {
namespace {

bool same_process(const ProcessRef& a, const ProcessRef& b) {
    return a.pid == b.pid && a.identity == b.identity;
}

// Closes what `owner` keeps and empties its place.
void forget(RecentOwner& owner) {
    if (owner.process.pid != 0) {
        for (const int fd : {owner.comm_fd, owner.dir_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    owner = RecentOwner{};
}

// The directory of `process` under `proc_root`, opened when it is still that process; -1
// otherwise.
int open_process_directory(const char* proc_root, const ProcessRef& process) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%d", proc_root, process.pid);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return -1;
    }
    const int fd = open(path.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    // Proc gives its inodes 32-bit numbers, as the identity keeps them.
    if (fstat(fd, &info) != 0 || static_cast<std::uint32_t>(info.st_ino) != process.identity) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

RecentOwner& put_first(RecentOwners& recent, ProcessRef process) {
    auto& owners = recent.owners;
    std::size_t at = 0;
    while (at + 1 < owners.size() && !same_process(owners[at].process, process)) {
        ++at;
    }
    RecentOwner moved = owners[at];
    if (!same_process(moved.process, process)) {
        forget(owners[at]);
        moved = RecentOwner{.process = process, .comm_fd = -1, .dir_fd = -1};
    }
    for (; at > 0; --at) {
        owners[at] = owners[at - 1];
    }
    owners[0] = moved;
    return owners[0];
}

void drop_recent_owner(RecentOwners& recent, std::size_t at) {
    auto& owners = recent.owners;
    if (at >= owners.size()) {
        return;
    }
    forget(owners[at]);
    for (; at + 1 < owners.size(); ++at) {
        owners[at] = owners[at + 1];
    }
    owners.back() = RecentOwner{};
}

void forget_recent_owners(RecentOwners& recent) {
    for (RecentOwner& owner : recent.owners) {
        forget(owner);
    }
}

bool recent_owner_holds(const char* proc_root, RecentOwners& recent, const SocketHolder& holder,
                        std::uint64_t inode, bool& holds) {
    for (RecentOwner& owner : recent.owners) {
        if (owner.process.pid == 0 || !same_process(owner.process, {holder.pid, holder.identity})) {
            continue;
        }
        if (owner.dir_fd < 0) {
            owner.dir_fd = open_process_directory(proc_root, owner.process);
        }
        std::array<char, PATH_SIZE> link{};
        const int length = std::snprintf(link.data(), link.size(), "fd/%d", holder.fd);
        // The path a scan would build for the link, held to the same limit.
        const int full_length =
            std::snprintf(nullptr, 0, "%s/%d/%s", proc_root, holder.pid, link.data());
        std::uint64_t number = 0;
        holds = owner.dir_fd >= 0 && length > 0 && static_cast<std::size_t>(length) < link.size() &&
                full_length > 0 && !too_long_for_kernel(static_cast<std::size_t>(full_length)) &&
                read_socket_link(owner.dir_fd, link.data(), number) && number == inode;
        return true;
    }
    return false;
}

void name_holder(const char* proc_root, RecentOwners& recent, const SocketHolder& holder,
                 SocketOwner& owner) {
    owner.pid = holder.pid;
    owner.name[0] = '\0';
    RecentOwner& kept = put_first(recent, {holder.pid, holder.identity});
    if (kept.comm_fd < 0) {
        kept.comm_fd = open_comm_file(proc_root, holder.pid);
    }
    // A descriptor of a process that has ended reads nothing: its number may belong to the
    // holder found now, so the name is read from the path once more.
    if (kept.comm_fd >= 0 && !read_comm_from(kept.comm_fd, owner)) {
        close(kept.comm_fd);
        kept.comm_fd = open_comm_file(proc_root, holder.pid);
        if (kept.comm_fd >= 0) {
            read_comm_from(kept.comm_fd, owner);
        }
    }
}

bool holder_started_by(const char* proc_root, RecentOwners& recent, const SocketHolder& holder,
                       std::int64_t boottime_ns) {
    RecentOwner& kept = put_first(recent, {holder.pid, holder.identity});
    if (!kept.start_known) {
        kept.start_known = read_process_start(proc_root, holder.pid, kept.start_ticks);
    }
    if (!kept.start_known || !may_have_started_by(kept.start_ticks, boottime_ns)) {
        return false;
    }
    if (started_by(kept.start_ticks, boottime_ns)) {
        return true;
    }
    // A program that makes its flow within a tick of starting: the start's tick ends after the
    // flow, but the time it has been busy since it started may put its start before.
    if (!kept.busy_read) {
        kept.busy_read = true;
        if (kept.dir_fd < 0) {
            kept.dir_fd = open_process_directory(proc_root, kept.process);
        }
        std::int64_t busy_ns = 0;
        if (kept.dir_fd >= 0 && read_process_busy(kept.dir_fd, busy_ns)) {
            kept.started_before_ns = started_before(busy_ns, clock::boottime_ns());
        }
    }
    return kept.started_before_ns != 0 && kept.started_before_ns <= boottime_ns;
}

}  // namespace flowscribe::owner
