// Start-up, the receive loop and orderly shutdown of the daemon.
#pragma once

namespace flowscribe::app {

// The whole life of the daemon: root warning, stop handlers, local addresses, event log, event
// socket, banner, receive loop, shutdown. Returns the exit status: 0 after an orderly shutdown,
// 1 when the event socket cannot be set up or receiving fails for good.
int run_daemon();

}  // namespace flowscribe::app
