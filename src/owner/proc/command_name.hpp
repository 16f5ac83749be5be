// Reading a process's command name from its comm file under a proc root.
#pragma once

#include <cstdint>

#include "owner/proc/socket_owner.hpp"

namespace flowscribe::owner {

// The comm file of process `pid` under `proc_root`, opened for reading (close-on-exec); -1
// when it cannot be, or its path is too long for the kernel.
int open_comm_file(const char* proc_root, std::int32_t pid);

// Sets `owner.name` from the open comm file `fd`, read from its start: its first line, at most
// 63 characters, without its newline. `owner.name` must be empty already; it stays so when the
// file cannot be read. Returns false when reading failed (a process that has ended reads
// nothing but an error).
bool read_comm_from(int fd, SocketOwner& owner);

// Sets `owner.name` to the first line of `proc_root`/`pid`/comm, at most 63 characters, without
// its newline; empty when it cannot be read.
void read_command_name(const char* proc_root, std::int32_t pid, SocketOwner& owner);

}  // namespace flowscribe::owner
