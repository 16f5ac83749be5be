// Walking a process's descriptors under a proc root for the sockets it holds, and telling a
// process from a later one given the same number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::owner {

// A process, and the identity that tells it from a later process (or a thread of another one)
// given the same number: the inode of its <root>/<pid> directory.
struct ProcessRef {
    std::int32_t pid{0};  // 0: an empty place
    std::uint32_t identity{0};
};

// What visiting the processes under one open root needs: the root's directory, the length of
// its name (for the path limits) and a buffer for the descriptor directories' entries.
struct ScanContext {
    int proc_fd{-1};
    std::size_t root_length{0};
    std::span<char> descriptor_batch;
};

// Told of each socket descriptor a visit passes: the socket's inode and the descriptor's entry
// name.
using SocketVisitor = void (*)(void* context, std::uint64_t inode, const char* name);

// The process number an entry of the root names, or 0 when it names none: the name must begin
// with a digit and parse (as strtol does) to more than 0.
long process_number(const char* name);

// Whether a full path of `length` characters is longer than the kernel accepts. Paths are
// opened relative to open directories here, so this keeps the skips a whole path would meet.
bool too_long_for_kernel(std::size_t length);

// Reads the start of the small file `name` under the open directory `dir_fd` (AT_FDCWD for a
// full path) into `text`, in one read: how many bytes it gave, 0 when the file cannot be opened
// or read.
std::size_t read_small_file(int dir_fd, const char* name, std::span<char> text);

// Whether the link `name` under the open directory `dir_fd` (AT_FDCWD for a full path) reads
// "socket:[N]" within its first 63 bytes; stores N in `number` when it does. What follows the
// number is not looked at.
bool read_socket_link(int dir_fd, const char* name, std::uint64_t& number);

// The descriptor number a descriptor entry's name gives, when it is written as the kernel
// writes it (decimal, no sign, no leading zero) and fits; false otherwise.
bool descriptor_number(const char* name, std::int32_t& fd);

// The identity of process `pid`: the inode of the directory <root>/<pid>, named relative to
// `dir_fd` when `root` is null, else as "`root`/<pid>"; 0 when it cannot be read.
std::uint32_t process_identity(int dir_fd, const char* root, std::int32_t pid);

// Whether descriptor `fd` of process `pid` under `context`'s root is a socket; stores its inode
// in `number` when it is. A link whose full path would be too long for the kernel is not read.
bool read_descriptor_socket(const ScanContext& context, long pid, std::int32_t fd,
                            std::uint64_t& number);

// Hands each socket descriptor of process `pid` under `context`'s root to `visitor` with
// `state`, in the order of its descriptor directory. Entries beginning with a dot and links
// whose full path would be too long for the kernel are passed over. False when the process's
// descriptors cannot be opened (it has ended, or may not be looked at).
bool visit_sockets(const ScanContext& context, long pid, SocketVisitor visitor, void* state);

}  // namespace flowscribe::owner
