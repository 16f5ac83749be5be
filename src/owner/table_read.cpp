// Parsing socket table rows, and finding a local endpoint's row by reading the table in large
// chunks and cutting it into lines as fgets would.
#include "owner/table_read.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>

#include "netlink/wire.hpp"
#include "owner/reach.hpp"
#include "owner/text_scan.hpp"

namespace flowscribe::owner {
namespace {

constexpr std::size_t PATH_SIZE = 4352;
constexpr std::size_t KEY_SIZE = 16;
constexpr std::size_t LINE_LIMIT = TABLE_LINE_SIZE - 1;
constexpr int HEAD_FIELDS = 3;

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

// An open table and the part of it read but not yet handed out as lines. A line cut off by
// the end of a read is moved to the front before the next read, hence the extra line's room.
struct TableReader {
    int fd{-1};
    std::int64_t until_ns{INT64_MAX};  // no read is begun after this
    bool at_end{false};
    std::size_t begin{0};
    std::size_t end{0};
    std::array<char, TABLE_READ_SIZE + LINE_LIMIT> buffer{};
};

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
        if (reader.at_end) {
            return false;
        }
        if (reader.until_ns != INT64_MAX && monotonic_ns() >= reader.until_ns) {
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

// Whether `line` is a whole row for `key`:`port`; its inode then goes to `inode`. The head is
// compared before the rest is parsed: a row that fails either way is passed over alike.
bool row_matches(std::string_view line, const char* key, std::uint16_t port, std::uint64_t& inode) {
    TextCursor cursor{line};
    SocketRow row;
    if (parse_row_head(cursor, row) != HEAD_FIELDS || row.local_port != port ||
        strcasecmp(row.local_address.data(), key) != 0) {
        return false;
    }
    if (parse_row_tail(cursor, row) != 11) {
        return false;
    }
    inode = row.inode;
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

bool find_socket_inode(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                       std::uint16_t port, std::uint64_t& inode) {
    return find_socket_inode_until(proc_root, protocol, address, port, INT64_MAX, inode);
}

bool find_socket_inode_until(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                             std::uint16_t port, std::int64_t until_ns, std::uint64_t& inode) {
    std::array<char, PATH_SIZE> path{};
    const char* table = protocol == netlink::PROTO_TCP ? "net/tcp" : "net/udp";
    const int path_length = std::snprintf(path.data(), path.size(), "%s/%s", proc_root, table);
    if (path_length < 0 || static_cast<std::size_t>(path_length) >= path.size()) {
        return false;
    }
    // The kernel prints the address's bytes as one host-order word, so the key is that word.
    std::array<char, KEY_SIZE> key{};
    std::snprintf(key.data(), key.size(), "%08X", static_cast<unsigned>(address));

    TableReader reader;
    reader.until_ns = until_ns;
    reader.fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (reader.fd < 0) {
        return false;
    }
    bool matched = false;
    std::string_view line;
    if (next_line(reader, line)) {  // the column header
        while (!matched && next_line(reader, line)) {
            matched = row_matches(line, key.data(), port, inode);
        }
    }
    close(reader.fd);
    return matched;
}

}  // namespace flowscribe::owner
