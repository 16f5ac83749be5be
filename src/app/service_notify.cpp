// The service manager's notification protocol, in the few lines it takes.
#include "app/service_notify.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace flowscribe::app {

ServiceNotifier open_service_notifier(const char* notify_socket) {
    ServiceNotifier notifier;
    if (notify_socket == nullptr || (notify_socket[0] != '/' && notify_socket[0] != '@')) {
        return notifier;
    }
    const std::size_t length = std::strlen(notify_socket);
    if (length >= sizeof notifier.address.sun_path) {
        return notifier;
    }
    notifier.address.sun_family = AF_UNIX;
    std::memcpy(notifier.address.sun_path, notify_socket, length);
    // An abstract name begins with a NUL byte in place of the '@' and is not NUL-terminated.
    if (notify_socket[0] == '@') {
        notifier.address.sun_path[0] = '\0';
    }
    notifier.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    notifier.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return notifier;
}

bool notify_service(const ServiceNotifier& notifier, const char* state) {
    if (notifier.fd < 0) {
        return true;
    }
    return sendto(notifier.fd, state, std::strlen(state), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&notifier.address),
                  notifier.address_length) >= 0;
}

void close_service_notifier(ServiceNotifier& notifier) {
    if (notifier.fd >= 0) {
        close(notifier.fd);
        notifier.fd = -1;
    }
}

}  // namespace flowscribe::app
