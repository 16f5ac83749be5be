// The recent owners: a short move-to-front list, with the descriptors kept for each.
#include "owner/recent_owners.hpp"

#include <unistd.h>

#include "owner/command_name.hpp"
#include "owner/process_start.hpp"

namespace flowscribe::owner {
namespace {

bool same_process(const ProcessRef& a, const ProcessRef& b) {
    return a.pid == b.pid && a.identity == b.identity;
}

// Closes what `owner` keeps and empties its place.
void forget(RecentOwner& owner) {
    if (owner.process.pid != 0 && owner.comm_fd >= 0) {
        close(owner.comm_fd);
    }
    owner = RecentOwner{};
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
        moved = RecentOwner{.process = process, .comm_fd = -1};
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
    return kept.start_known && started_by(kept.start_ticks, boottime_ns);
}

}  // namespace flowscribe::owner
