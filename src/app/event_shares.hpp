// The conntrack events split into shares, one event socket and receiving thread each, by a
// socket filter on the flow's original tuple, so that a flow's NEW and DESTROY come to one socket.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>

namespace flowscribe::app {

// At most this many event sockets: past it the writes of the lines, which are one stream's,
// take more than the receives spare.
inline constexpr std::size_t MAX_EVENT_SHARES = 4;

// Room for the instructions of one share's filter.
inline constexpr std::size_t SHARE_FILTER_SIZE = 96;

// A share's filter program: its instructions and how many of them there are.
struct ShareFilter {
    std::array<sock_filter, SHARE_FILTER_SIZE> code{};
    std::size_t length{0};
};

// How many shares the events are split into: the CPUs the daemon may run on, at most
// MAX_EVENT_SHARES; 1 when they cannot be told.
std::size_t event_share_count();

// The classic socket filter that keeps, of the datagrams a netlink socket receives, those of
// share `share` of `shares` (share below shares, shares from 2 to MAX_EVENT_SHARES): a datagram
// whose first message holds an IPv4 original tuple laid out as the kernel writes its conntrack
// events (addresses, then the protocol and, for TCP, UDP and their like, the ports) goes to the
// share its tuple's hash picks; every other datagram (another family, another layout, too short)
// goes to share 0. Every share's filter passes each datagram to exactly one of them.
ShareFilter share_filter(std::size_t share, std::size_t shares);

}  // namespace flowscribe::app
