// The kernel's list of a protocol's IPv4 sockets in the daemon's network namespace, asked of
// it as a socket diagnostics dump and read one reply at a time, in the order the kernel keeps
// them (the order of its socket table file).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clock/monotonic_clock.hpp"
#include "owner/diag/exact_lookup.hpp"

namespace flowscribe::owner {

// The most one reply of a dump holds: the kernel fills replies up to 32 KiB for a reader
// that asks for that much.
inline constexpr std::size_t DUMP_REPLY_SIZE = 32768;

// A dump under way on a socket of its own (`fd` valid while `open`), the reply being read and
// where in it. All zero is closed.
struct SocketDump {
    bool open{false};
    int fd{0};
    std::uint32_t sequence{0};
    bool complete{false};  // the kernel has said that the list is done
    std::size_t at{0};     // the next message of the reply in `reply`
    std::size_t size{0};   // the length of that reply
    std::array<std::byte, DUMP_REPLY_SIZE> reply{};
};

// Writes into `out` the request for every IPv4 socket of `protocol` in every state, with
// sequence number `sequence`, and returns its length (DIAG_REQUEST_BYTES); 0, writing nothing,
// when `out` is shorter than that.
std::size_t build_dump_request(std::uint8_t protocol, std::uint32_t sequence,
                               std::span<std::byte> out);

// The request for the sockets of `protocol` whose local port is `port` alone, which the kernel
// picks out itself by a filter of two operations: the netlink header, the request body and the
// filter attribute.
inline constexpr std::size_t PORT_DUMP_REQUEST_BYTES = DIAG_REQUEST_BYTES + 12;

// As build_dump_request, for the sockets whose local port is `port` (PORT_DUMP_REQUEST_BYTES).
std::size_t build_port_dump_request(std::uint8_t protocol, std::uint16_t port,
                                    std::uint32_t sequence, std::span<std::byte> out);

// Asks the kernel for the list of `protocol`'s sockets on `dump` (those on local port
// `local_port` alone, where it is not 0), whose socket is kept from a dump read to its end and
// opened afresh otherwise. False, with `dump` closed, when the request cannot be sent.
[[nodiscard]] bool start_socket_dump(SocketDump& dump, std::uint8_t protocol,
                                     std::uint16_t local_port = 0);

enum class DumpStep : std::uint8_t {
    SOCKET,  // the next socket of the list is in `socket`
    END,     // the kernel has given the whole list
    CUT,     // `until` came before another reply was read; a later call goes on
    FAILED,  // the list cannot be read to its end; the dump is closed
};

// The next socket of the dump started on `dump`. A reply already read is taken whatever the
// deadline; another one is read, without waiting (the kernel makes it as it is asked for it),
// only before `until`. Messages that are neither a socket, the end nor an error are passed
// over. Reads only within the reply it received; allocates nothing.
DumpStep next_dump_socket(SocketDump& dump, clock::Deadline until, DiagSocket& socket);

// How many of `protocol`'s sockets are on the local end `address`:`port`, bound to it or to
// the wildcard address with that port, as a dump of that port's sockets on `dump` gives them.
// False when the dump cannot be read to its end before `until` (it is then closed).
[[nodiscard]] bool count_local_end_sockets(SocketDump& dump, std::uint8_t protocol,
                                           std::uint32_t address, std::uint16_t port,
                                           clock::Deadline until, std::uint32_t& sockets);

// Closes `dump`'s socket if it is open.
void close_socket_dump(SocketDump& dump);

}  // namespace flowscribe::owner
