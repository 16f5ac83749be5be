// Creation and subscription of the conntrack event socket.
#include "app/event_socket.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "app/event_shares.hpp"
#include "conntrack/wire.hpp"
#include "diagnostics/say.hpp"

namespace flowscribe::app {

using diagnostics::Priority;

namespace {

bool set_receive_queue(int fd) {
    const int size = RECEIVE_QUEUE_BYTES;
    // The forced variant ignores net.core.rmem_max, which would silently cap the plain one.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) {
        return true;
    }
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

bool attach_share_filter(int fd, std::size_t share, std::size_t shares) {
    ShareFilter filter = share_filter(share, shares);
    const sock_fprog program{.len = static_cast<unsigned short>(filter.length),
                             .filter = filter.code.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

int open_event_socket(std::size_t share, std::size_t shares) {
    const int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
    if (fd < 0) {
        diagnostics::say_failure(Priority::ERROR, "socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER)",
                                 errno);
        return -1;
    }
    if (!set_receive_queue(fd)) {
        diagnostics::say_failure(Priority::WARNING, "setsockopt(SO_RCVBUF)", errno);
    }
    // Before the subscription, so that no datagram of another share is queued meanwhile.
    if (shares > 1 && !attach_share_filter(fd, share, shares)) {
        diagnostics::say_failure(Priority::ERROR, "setsockopt(SO_ATTACH_FILTER)", errno);
        close(fd);
        return -1;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;  // the kernel assigns the port id
    address.nl_groups = conntrack::GROUP_MASK_CT_NEW | conntrack::GROUP_MASK_CT_DESTROY;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        diagnostics::say_failure(Priority::ERROR, "bind(NETLINK_NETFILTER)", errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace flowscribe::app
