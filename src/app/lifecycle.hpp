// Start-up, the receive loop and orderly shutdown of the daemon.
#pragma once

#include <cstddef>

namespace flowscribe::app {

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

// Datagrams taken with one receive call when several are already queued.
inline constexpr std::size_t RECEIVE_BATCH_SIZE = 32;

// Stop handler for SIGINT and SIGTERM: clears the run flag and does nothing else.
void handle_stop_signal(int signal_number);

// The whole life of the daemon: root warning, stop handlers, local addresses, event log, event
// socket, banner, receive loop, shutdown. Returns the exit status: 0 after an orderly shutdown,
// 1 when the event socket cannot be set up or receiving fails for good.
int run_daemon();

}  // namespace flowscribe::app
