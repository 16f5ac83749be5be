// The process found to own a local socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace flowscribe::owner {

inline constexpr std::size_t COMMAND_NAME_SIZE = 64;

struct SocketOwner {
    std::int32_t pid{-1};
    std::array<char, COMMAND_NAME_SIZE> name{};  // at most 63 characters; empty when unreadable
};

}  // namespace flowscribe::owner
