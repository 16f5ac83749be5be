// Telling the service manager how the daemon is, by its notification socket (sd_notify's
// protocol: one datagram of "NAME=value" lines on an AF_UNIX socket).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

namespace flowscribe::app {

// Where notifications go: an unbound datagram socket and the manager's address, or fd -1 when
// the daemon was not started by a manager that asked for them.
struct ServiceNotifier {
    int fd{-1};
    sockaddr_un address{};
    socklen_t address_length{0};
};

// Prepares notifications to `notify_socket`, the value of NOTIFY_SOCKET (null or empty: none;
// an absolute path, or "@name" for the abstract namespace). Returns a notifier whose fd is -1
// when there is nowhere to send or the socket cannot be made; says nothing.
ServiceNotifier open_service_notifier(const char* notify_socket);

// Sends `state` ("READY=1", "STATUS=...", newline-separated assignments) in one datagram.
// Returns true when it was sent or there is no manager to tell; false with errno set when the
// manager's socket refused it.
bool notify_service(const ServiceNotifier& notifier, const char* state);

// Closes the notifier's socket, when there is one.
void close_service_notifier(ServiceNotifier& notifier);

}  // namespace flowscribe::app
