// The process found to own a local socket, and the proc tree it is found in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace flowscribe::owner {

// The proc tree the daemon reads; tests hand the lookups a fixture tree in its place.
inline constexpr const char* PROC_ROOT = "/proc";

inline constexpr std::size_t COMMAND_NAME_SIZE = 64;

// The buffer every path under a proc root is built in; a path the kernel would refuse (PATH_MAX
// and more) is never opened, whatever fits here.
inline constexpr std::size_t PATH_SIZE = 4352;

struct SocketOwner {
    std::int32_t pid{-1};
    std::array<char, COMMAND_NAME_SIZE> name{};  // at most 63 characters; empty when unreadable
};

}  // namespace flowscribe::owner
