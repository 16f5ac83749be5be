// The netlink socket that receives the kernel's conntrack NEW and DESTROY events.
#pragma once

#include <cstddef>

namespace flowscribe::app {

// Receive queue asked of the kernel, so that bursts of events wait in the socket, not get lost.
inline constexpr int RECEIVE_QUEUE_BYTES = 8388608;

// Creates a blocking NETLINK_NETFILTER socket, asks for RECEIVE_QUEUE_BYTES of receive queue
// (SO_RCVBUFFORCE, which root may use past the system's cap, then SO_RCVBUF), and binds it to
// the conntrack NEW and DESTROY groups. Of `shares` sockets (1 to MAX_EVENT_SHARES), each
// opened with its own `share` below it, each receives the events of its share of the flows
// alone (the share filter, attached before the subscription); a single one receives them all.
// Returns the descriptor, or -1 after reporting the failing call on standard error; a refused
// queue size is reported and is not fatal.
int open_event_socket(std::size_t share, std::size_t shares);

}  // namespace flowscribe::app
