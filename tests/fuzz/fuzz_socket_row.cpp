// libFuzzer target for the socket table row parser: every input, taken as one row, must parse
// exactly as sscanf reads it with the row format: the same count and the same fields, the ones
// after the first failure left untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "owner/table/table_read.hpp"
#include "support/sscanf_row.hpp"

namespace {

namespace owner = flowscribe::owner;

using flowscribe::test_support::sentinel_row;
using flowscribe::test_support::sscanf_row;

bool same_rows(const owner::SocketRow& a, const owner::SocketRow& b) {
    return a.slot == b.slot && a.local_address == b.local_address && a.local_port == b.local_port &&
           a.remote_address == b.remote_address && a.remote_port == b.remote_port &&
           a.state == b.state && a.transmit_queue == b.transmit_queue &&
           a.receive_queue == b.receive_queue && a.timer == b.timer &&
           a.timer_expiry == b.timer_expiry && a.retransmits == b.retransmits && a.uid == b.uid &&
           a.timeout == b.timeout && a.inode == b.inode;
}

// Far beyond any row; the bound also keeps the copy's size in a range the compiler can see.
constexpr std::size_t MAX_ROW_INPUT = 1 << 20;

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser gets the bytes alone, in a block of exactly their size, so that a read past
    // the view's end shows; sscanf gets a terminated copy and stops at the first NUL as well.
    if (size > MAX_ROW_INPUT) {
        return 0;
    }
    const auto exact = std::make_unique<char[]>(size);
    if (size > 0) {
        std::memcpy(exact.get(), data, size);
    }
    const std::string terminated(exact.get(), size);

    owner::SocketRow parsed = sentinel_row();
    owner::SocketRow expected = sentinel_row();
    const int count = owner::parse_socket_row(std::string_view(exact.get(), size), parsed);
    if (count != sscanf_row(terminated.c_str(), expected) || !same_rows(parsed, expected)) {
        std::abort();
    }
    return 0;
}
