// The socket owner lookup written the plain way, with stdio, sscanf, opendir and readlink on
// full paths, following the same rules; the benchmark's point of comparison.
#pragma once

#include <cstdint>

#include "owner/diag/exact_lookup.hpp"
#include "owner/proc/socket_owner.hpp"

namespace flowscribe::bench {

// The first row of the table for the local end, as owner::find_socket_inode finds it, with
// fgets of 512 bytes and sscanf of the row format.
[[nodiscard]] bool plain_find_socket_inode(const char* proc_root, std::uint8_t protocol,
                                           std::uint32_t address, std::uint16_t port,
                                           std::uint64_t& inode);

// The first process in directory order that holds socket `inode`, with its command name: a scan
// of every process by readdir, full paths built with snprintf, readlink, sscanf of
// "socket:[%lu]", and fgets on the comm file; nothing is kept from one call to the next.
[[nodiscard]] int plain_find_process_by_socket_inode(const char* proc_root, std::uint64_t inode,
                                                     owner::SocketOwner& owner);

// The table's first row for the local end, then the plain scan for its socket's holder: the
// two above.
[[nodiscard]] int plain_find_socket_owner(const char* proc_root, std::uint8_t protocol,
                                          std::uint32_t address, std::uint16_t port,
                                          owner::SocketOwner& owner);

// The socket of a flow as owner::find_flow_socket chooses it, the plain way: a new sock_diag
// socket for every lookup, and the kernel's request and reply structures filled and read in
// place; the same rules for when the kernel's answer stands, and plain_find_socket_inode as the
// fall-back.
[[nodiscard]] bool plain_find_flow_socket_inode(const char* proc_root, std::uint8_t protocol,
                                                const owner::FlowEnds& ends, std::uint64_t& inode);

}  // namespace flowscribe::bench
