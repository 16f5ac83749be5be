// Finding a local endpoint's socket in the kernel's IPv4 socket tables.
#pragma once

#include <cstdint>

#include "owner/socket_diag.hpp"
#include "owner/socket_owner.hpp"

namespace flowscribe::owner {

// Looks up the local endpoint `address` (network byte order) : `port` (host byte order) in
// `proc_root`/net/tcp for `protocol` 6 and `proc_root`/net/udp otherwise. The first matching
// row decides: its inode goes to find_process_by_socket_inode_indexed, whose result is
// returned; an inode of 0 or no matching row gives 0. Prints nothing; leaves `owner` untouched
// on 0.
[[nodiscard]] int find_socket_owner(const char* proc_root, std::uint8_t protocol,
                                    std::uint32_t address, std::uint16_t port, SocketOwner& owner);

// As find_socket_inode for the local end of `ends`, but asks the kernel first for the flow's
// own socket by all four ends (query_flow_socket). Its answer stands when exact_answer_holds;
// then it can differ from the table's only where the table's first row for the local end is
// another flow's (a listener, a TIME_WAIT or request socket, another socket on the same local
// address and port that the kernel does not give this flow to). In every other case (nothing
// found, a wildcard or listening socket, an inode of 0, a local address of 0, a kernel that
// refuses or lacks the lookup) the table under `proc_root` is read as find_socket_inode reads
// it. The kernel's answer is always the live one, so `proc_root` should be "/proc" for the two
// to agree. Returns true with the inode (which may be 0 from the table) in `inode`; false,
// leaving `inode` as it is, when the table has no such row or cannot be read.
[[nodiscard]] bool find_flow_socket_inode(const char* proc_root, std::uint8_t protocol,
                                          const FlowEnds& ends, std::uint64_t& inode);

// As find_socket_owner, with the socket found by find_flow_socket_inode.
[[nodiscard]] int find_flow_socket_owner(const char* proc_root, std::uint8_t protocol,
                                         const FlowEnds& ends, SocketOwner& owner);

}  // namespace flowscribe::owner
