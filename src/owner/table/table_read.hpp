// Rows of the kernel's IPv4 socket tables: parsing one row, and finding a local endpoint's row.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clock/monotonic_clock.hpp"

namespace flowscribe::owner {

inline constexpr std::size_t ROW_ADDRESS_SIZE = 32;  // at most 31 hex digits and a terminator
inline constexpr std::size_t TABLE_READ_SIZE = 65536;
inline constexpr std::size_t TABLE_LINE_SIZE = 512;  // lines are cut after 511 characters

// The fourteen fields of one row, as "%d: %31[0-9A-Fa-f]:%x %31[0-9A-Fa-f]:%x %x %x:%x %x:%x %x
// %lu %u %lu" stores them.
struct SocketRow {
    std::int32_t slot{0};
    std::array<char, ROW_ADDRESS_SIZE> local_address{};
    std::uint32_t local_port{0};
    std::array<char, ROW_ADDRESS_SIZE> remote_address{};
    std::uint32_t remote_port{0};
    std::uint32_t state{0};
    std::uint32_t transmit_queue{0};
    std::uint32_t receive_queue{0};
    std::uint32_t timer{0};
    std::uint32_t timer_expiry{0};
    std::uint32_t retransmits{0};
    std::uint64_t uid{0};
    std::uint32_t timeout{0};
    std::uint64_t inode{0};
};

// Parses `line` (which ends at its first NUL byte, if any) with the row format above under the
// rules of the C library's sscanf, and returns what sscanf would: the number of fields
// converted before the first that fails (14 for a whole row), or -1 when the text ends before
// the first field. Fields after the first failure keep their old values.
int parse_socket_row(std::string_view line, SocketRow& row);

// An open socket table and the part of it read but not yet handed out as lines. A line cut off
// by the end of a read is moved to the front before the next read, hence the extra line's room.
struct TableReader {
    bool open{false};  // `fd` is valid while open; all zero is closed
    int fd{0};
    clock::Deadline until{0, false};  // no read is begun once it has come
    bool at_end{false};
    bool cut{false};  // the reading stopped at `until`, before the end of the table
    std::size_t begin{0};
    std::size_t end{0};
    std::array<char, TABLE_READ_SIZE + TABLE_LINE_SIZE - 1> buffer{};
};

// The local end of a row that parses whole, as a lookup by address and port compares it: the
// address, where its text is the eight hex digits "%08X" writes (the four bytes in network
// order taken as one host-order integer, so the bytes as they lie in memory), and the port.
struct RowEnd {
    bool has_address{false};  // false: the text is no "%08X" key, and no lookup matches it
    std::uint32_t address{0};
    std::uint32_t port{0};
    std::uint64_t inode{0};
};

// Opens `proc_root`/net/tcp for `protocol` 6 and `proc_root`/net/udp otherwise into `reader`
// (whatever it held before, already closed), which begins no read from the table once the
// deadline `until` has come (a large table takes tens of milliseconds); true when it opened.
// Close it with close_socket_table.
[[nodiscard]] bool open_socket_table(const char* proc_root, std::uint8_t protocol,
                                     clock::Deadline until, TableReader& reader);

// The local end of the next row that parses whole, after the first line (the column header,
// never parsed). Lines are cut as fgets with 512 bytes would cut them. False at the end of the
// table, on a read error, or when the reader stopped at its deadline (`cut` then set).
[[nodiscard]] bool next_row_end(TableReader& reader, RowEnd& row);

// Closes the table `reader` holds, if it holds one.
void close_socket_table(TableReader& reader);

// Looks up the local endpoint `address` (network byte order) : `port` (host byte order) in
// the table for `protocol` under `proc_root` (open_socket_table), stopping at the first row
// that parses whole with the local port equal to `port` and the local address text equal,
// ignoring case, to the address as "%08X" of its four bytes taken as one host-order integer.
// Gives up once the deadline `until` has come between two reads of the table. Returns
// true and stores that row's inode (which may be 0) in `inode`; returns false, leaving `inode`
// as it is, when no row matches or the table cannot be read in time. The table is closed on
// return.
[[nodiscard]] bool find_socket_inode(const char* proc_root, std::uint8_t protocol,
                                     std::uint32_t address, std::uint16_t port,
                                     clock::Deadline until, std::uint64_t& inode);

}  // namespace flowscribe::owner
