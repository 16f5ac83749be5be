// Start-up, the receive loop and orderly shutdown of the daemon.
#pragma once

#include <cstddef>

namespace flowscribe::app {

// The whole life of the daemon: root warning, signal handlers, local addresses, event log, event
// socket, start-up checks and the kernel's owner records, banner, readiness told to the service
// manager that `notify_socket` names (NOTIFY_SOCKET's value; null: none), receive loop with the
// tracker's check a minute on, shutdown with its counters. The events come on `receivers` event
// sockets (1 to MAX_EVENT_SHARES), each with its own thread and share of the flows. Returns the
// exit status: 0 after an orderly shutdown, 1 when another daemon is writing the log, when the
// event socket cannot be set up or when receiving fails for good.
int run_daemon(const char* notify_socket, std::size_t receivers);

}  // namespace flowscribe::app
