// Finding a local endpoint's socket in the kernel's IPv4 socket tables.
#pragma once

#include <cstdint>

#include "procfs/socket_owner.hpp"

namespace flowscribe::procfs {

// Looks up the local endpoint `address` (network byte order) : `port` (host byte order) in
// `proc_root`/net/tcp for `protocol` 6 and `proc_root`/net/udp otherwise. The first matching
// row decides: its inode goes to find_process_by_socket_inode, whose result is returned; an
// inode of 0 or no matching row gives 0. Prints nothing; leaves `owner` untouched on 0.
[[nodiscard]] int find_socket_owner(const char* proc_root, std::uint8_t protocol,
                                    std::uint32_t address, std::uint16_t port, SocketOwner& owner);

}  // namespace flowscribe::procfs
