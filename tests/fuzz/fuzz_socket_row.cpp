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

#include "owner/socket_row.hpp"

namespace {

namespace owner = flowscribe::owner;

constexpr const char* ROW_FORMAT =
    "%d: %31[0-9A-Fa-f]:%x %31[0-9A-Fa-f]:%x %x %x:%x %x:%x %x %lu %u %lu";

// Every field set to a value no conversion here produces, so untouched fields show.
owner::SocketRow sentinel_row() {
    owner::SocketRow row;
    row.slot = -77;
    row.local_address.fill('L');
    row.remote_address.fill('R');
    row.local_port = row.remote_port = row.state = row.transmit_queue = row.receive_queue =
        row.timer = row.timer_expiry = row.retransmits = row.timeout = 0xdeadbeef;
    row.uid = row.inode = 0xfeedfacecafef00dULL;
    return row;
}

int sscanf_row(const char* line, owner::SocketRow& row) {
    unsigned long uid = row.uid;
    unsigned long inode = row.inode;
    const int count = std::sscanf(line, ROW_FORMAT, &row.slot, row.local_address.data(),
                                  &row.local_port, row.remote_address.data(), &row.remote_port,
                                  &row.state, &row.transmit_queue, &row.receive_queue, &row.timer,
                                  &row.timer_expiry, &row.retransmits, &uid, &row.timeout, &inode);
    row.uid = uid;
    row.inode = inode;
    return count;
}

bool same_rows(const owner::SocketRow& a, const owner::SocketRow& b) {
    return a.slot == b.slot && a.local_address == b.local_address && a.local_port == b.local_port &&
           a.remote_address == b.remote_address && a.remote_port == b.remote_port &&
           a.state == b.state && a.transmit_queue == b.transmit_queue &&
           a.receive_queue == b.receive_queue && a.timer == b.timer &&
           a.timer_expiry == b.timer_expiry && a.retransmits == b.retransmits && a.uid == b.uid &&
           a.timeout == b.timeout && a.inode == b.inode;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser gets the bytes alone, in a block of exactly their size, so that a read past
    // the view's end shows; sscanf gets a terminated copy and stops at the first NUL as well.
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
