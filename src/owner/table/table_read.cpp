// Parsing socket table rows, and reading a table's rows in large chunks, cut into lines as
// fgets would cut them.
#include "owner/table/table_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "clock/monotonic_clock.hpp"
#include "netlink/wire.hpp"
#include "owner/proc/socket_owner.hpp"
#include "owner/proc/text_scan.hpp"

namespace flowscribe::owner {
namespace {

constexpr std::size_t KEY_DIGITS = 8;  // "%08X" of an IPv4 address
constexpr std::size_t LINE_LIMIT = TABLE_LINE_SIZE - 1;
constexpr int HEAD_FIELDS = 3;
constexpr int ROW_FIELDS = 14;

bool take_literal(TextCursor& cursor, char literal) {
    return scan_literal(cursor, literal) == ScanStatus::CONVERTED;
}

bool take_unsigned(TextCursor& cursor, unsigned base, std::uint32_t& out) {
    std::uint64_t value = 0;
    if (scan_unsigned(cursor, base, value) != ScanStatus::CONVERTED) {
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool take_unsigned(TextCursor& cursor, unsigned base, std::uint64_t& out) {
    return scan_unsigned(cursor, base, out) == ScanStatus::CONVERTED;
}

// Slot, local address and local port: all a lookup needs to tell whether a row can match.
// Returns the number of fields converted, or -1 when the text ends before the first.
int parse_row_head(TextCursor& cursor, SocketRow& row) {
    std::int64_t slot = 0;
    const ScanStatus status = scan_signed(cursor, slot);
    if (status != ScanStatus::CONVERTED) {
        return status == ScanStatus::END_OF_INPUT ? -1 : 0;
    }
    row.slot = static_cast<std::int32_t>(slot);
    if (!take_literal(cursor, ':')) {
        return 1;
    }
    skip_space(cursor);
    if (scan_hex_text(cursor, row.local_address) != ScanStatus::CONVERTED) {
        return 1;
    }
    if (!take_literal(cursor, ':') || !take_unsigned(cursor, 16, row.local_port)) {
        return 2;
    }
    return HEAD_FIELDS;
}

// The eleven fields after the head; returns how many of them converted. Each numeric
// conversion skips white space itself, so the blanks before them need no step of their own.
int parse_row_tail(TextCursor& cursor, SocketRow& row) {
    skip_space(cursor);
    if (scan_hex_text(cursor, row.remote_address) != ScanStatus::CONVERTED) {
        return 0;
    }
    if (!take_literal(cursor, ':') || !take_unsigned(cursor, 16, row.remote_port)) {
        return 1;
    }
    if (!take_unsigned(cursor, 16, row.state)) {
        return 2;
    }
    if (!take_unsigned(cursor, 16, row.transmit_queue)) {
        return 3;
    }
    if (!take_literal(cursor, ':') || !take_unsigned(cursor, 16, row.receive_queue)) {
        return 4;
    }
    if (!take_unsigned(cursor, 16, row.timer)) {
        return 5;
    }
    if (!take_literal(cursor, ':') || !take_unsigned(cursor, 16, row.timer_expiry)) {
        return 6;
    }
    if (!take_unsigned(cursor, 16, row.retransmits)) {
        return 7;
    }
    if (!take_unsigned(cursor, 10, row.uid)) {
        return 8;
    }
    if (!take_unsigned(cursor, 10, row.timeout)) {
        return 9;
    }
    if (!take_unsigned(cursor, 10, row.inode)) {
        return 10;
    }
    return 11;
}

// The next line as fgets with TABLE_LINE_SIZE bytes would give it: up to and including a
// newline, at most LINE_LIMIT characters, or what is left at the end of the file. False once
// nothing is left; a read error counts as the end, as it does for a stream.
bool next_line(TableReader& reader, std::string_view& line) {
    for (;;) {
        const std::string_view pending(reader.buffer.data() + reader.begin,
                                       reader.end - reader.begin);
        const std::string_view window = pending.substr(0, LINE_LIMIT);
        const std::size_t newline = window.find('\n');
        std::size_t length = 0;
        if (newline != std::string_view::npos) {
            length = newline + 1;
        } else if (window.size() == LINE_LIMIT || reader.at_end) {
            length = window.size();
        }
        if (length > 0) {
            line = pending.substr(0, length);
            reader.begin += length;
            return true;
        }
        if (reader.at_end || reader.cut) {
            return false;
        }
        if (clock::deadline_passed(reader.until)) {
            reader.cut = true;
            return false;
        }
        std::memmove(reader.buffer.data(), pending.data(), pending.size());
        reader.begin = 0;
        reader.end = pending.size();
        const ssize_t count = read(reader.fd, reader.buffer.data() + reader.end, TABLE_READ_SIZE);
        if (count <= 0) {
            reader.at_end = true;
        } else {
            reader.end += static_cast<std::size_t>(count);
        }
    }
}

// The address a row's local address text stands for, when it is eight hex digits: the text
// "%08X" writes for exactly that address, and which a case-blind comparison with a key matches.
bool address_of_key(const std::array<char, ROW_ADDRESS_SIZE>& text, std::uint32_t& address) {
    TextCursor cursor{std::string_view(text.data(), std::strlen(text.data()))};
    std::uint64_t value = 0;
    if (cursor.text.size() != KEY_DIGITS ||
        scan_unsigned(cursor, 16, value) != ScanStatus::CONVERTED) {
        return false;
    }
    address = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

int parse_socket_row(std::string_view line, SocketRow& row) {
    TextCursor cursor{line};
    const int head = parse_row_head(cursor, row);
    if (head != HEAD_FIELDS) {
        return head;
    }
    return HEAD_FIELDS + parse_row_tail(cursor, row);
}

bool open_socket_table(const char* proc_root, std::uint8_t protocol, clock::Deadline until,
                       TableReader& reader) {
    std::array<char, PATH_SIZE> path{};
    const char* table = protocol == netlink::PROTO_TCP ? "net/tcp" : "net/udp";
    const int path_length = std::snprintf(path.data(), path.size(), "%s/%s", proc_root, table);
    if (path_length < 0 || static_cast<std::size_t>(path_length) >= path.size()) {
        return false;
    }
    reader.until = until;
    reader.at_end = false;
    reader.cut = false;
    reader.begin = 0;
    reader.end = 0;
    reader.fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    reader.open = reader.fd >= 0;
    if (!reader.open) {
        return false;
    }
    std::string_view header;
    next_line(reader, header);  // the column header, never parsed; an empty table has no rows
    return true;
}

bool next_row_end(TableReader& reader, RowEnd& row) {
    std::string_view line;
    while (next_line(reader, line)) {
        SocketRow parsed;
        if (parse_socket_row(line, parsed) == ROW_FIELDS) {
            row.has_address = address_of_key(parsed.local_address, row.address);
            row.port = parsed.local_port;
            row.inode = parsed.inode;
            return true;
        }
    }
    return false;
}

void close_socket_table(TableReader& reader) {
    if (reader.open) {
        close(reader.fd);
        reader.open = false;
    }
}

bool find_socket_inode(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                       std::uint16_t port, clock::Deadline until, std::uint64_t& inode) {
    TableReader reader;
    if (!open_socket_table(proc_root, protocol, until, reader)) {
        return false;
    }
    bool matched = false;
    RowEnd row;
    while (!matched && next_row_end(reader, row)) {
        matched = row.has_address && row.address == address && row.port == port;
    }
    close_socket_table(reader);
    if (matched) {
        inode = row.inode;
    }
    return matched;
}

}  // namespace flowscribe::owner
