// Test helper: an IPv4 address from its dotted-quad text, in network byte order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace flowscribe::test {

inline std::uint32_t ipv4(const char* text) {
    in_addr value{};
    EXPECT_EQ(inet_pton(AF_INET, text, &value), 1) << text;
    return value.s_addr;
}

}  // namespace flowscribe::test
