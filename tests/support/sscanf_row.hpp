// A socket table row as sscanf reads it with the row format: the reference that the row parser
// is held to by its tests and fuzz targets.
#pragma once

#include <cstdio>

#include "owner/table/table_read.hpp"

namespace flowscribe::test_support {

inline constexpr const char* ROW_FORMAT =
    "%d: %31[0-9A-Fa-f]:%x %31[0-9A-Fa-f]:%x %x %x:%x %x:%x %x %lu %u %lu";

// Every field set to a value no conversion here produces, so untouched fields show.
inline owner::SocketRow sentinel_row() {
    owner::SocketRow row;
    row.slot = -77;
    row.local_address.fill('L');
    row.remote_address.fill('R');
    row.local_port = row.remote_port = row.state = row.transmit_queue = row.receive_queue =
        row.timer = row.timer_expiry = row.retransmits = row.timeout = 0xdeadbeef;
    row.uid = row.inode = 0xfeedfacecafef00dULL;
    return row;
}

// Reads `line` into `row` with sscanf and the row format; returns sscanf's count.
inline int sscanf_row(const char* line, owner::SocketRow& row) {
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

}  // namespace flowscribe::test_support
