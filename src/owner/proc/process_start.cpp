// Process start times, from the stat file: after the command name in parentheses (which may
// hold blanks and parentheses itself) come fields 3 and on, blank-separated.
#include "owner/proc/process_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "owner/proc/descriptor_walk.hpp"
#include "owner/proc/socket_owner.hpp"
#include "owner/proc/text_scan.hpp"

namespace flowscribe::owner {
namespace {

// A stat line is a few hundred bytes; the command name takes at most 64 of them.
constexpr std::size_t STAT_SIZE = 1024;
constexpr int START_FIELD = 22;
constexpr int FIRST_FIELD_AFTER_NAME = 3;
// A schedstat line: three numbers, the first two nanoseconds.
constexpr std::size_t SCHEDSTAT_SIZE = 128;
// Room for the scheduler's clock against the boot-time clock: a part of the busy time (the two
// are set apart by rate corrections of a few hundred parts per million) and a fixed margin.
constexpr std::int64_t BUSY_CLOCK_SHARE = 256;
constexpr std::int64_t BUSY_CLOCK_MARGIN_NS = 50'000;

// Clock ticks a second, as the kernel counts start times for processes.
std::int64_t ticks_per_second() {
    static const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : 100;
}

}  // namespace

bool read_process_start(const char* proc_root, std::int32_t pid, std::uint64_t& ticks) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%d/stat", proc_root, pid);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        too_long_for_kernel(static_cast<std::size_t>(length))) {
        return false;
    }
    std::array<char, STAT_SIZE> text{};
    const std::size_t count = read_small_file(AT_FDCWD, path.data(), text);
    if (count == 0) {
        return false;
    }
    const std::string_view line(text.data(), count);
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string_view::npos) {
        return false;
    }
    TextCursor cursor{line, name_end + 1};
    for (int field = FIRST_FIELD_AFTER_NAME; field < START_FIELD; ++field) {
        skip_space(cursor);
        while (peek_char(cursor) >= 0 && !is_space_char(peek_char(cursor))) {
            ++cursor.position;
        }
    }
    std::uint64_t value = 0;
    if (scan_unsigned(cursor, 10, value) != ScanStatus::CONVERTED) {
        return false;
    }
    ticks = value;
    return true;
}

bool started_by(std::uint64_t ticks, std::int64_t boottime_ns) {
    const std::int64_t tick_ns = 1'000'000'000 / ticks_per_second();
    if (boottime_ns <= 0 || ticks >= static_cast<std::uint64_t>(boottime_ns / tick_ns)) {
        return false;
    }
    // Started somewhere within its tick: by the end of it at the latest.
    return static_cast<std::int64_t>(ticks + 1) * tick_ns <= boottime_ns;
}

bool may_have_started_by(std::uint64_t ticks, std::int64_t boottime_ns) {
    const std::int64_t tick_ns = 1'000'000'000 / ticks_per_second();
    return boottime_ns > 0 && ticks <= static_cast<std::uint64_t>(boottime_ns / tick_ns);
}

bool read_process_busy(int dir_fd, std::int64_t& busy_ns) {
    std::array<char, SCHEDSTAT_SIZE> text{};
    const std::size_t count = read_small_file(dir_fd, "schedstat", text);
    if (count == 0) {
        return false;
    }
    TextCursor cursor{std::string_view(text.data(), count), 0};
    std::uint64_t running = 0;
    std::uint64_t waiting = 0;
    if (scan_unsigned(cursor, 10, running) != ScanStatus::CONVERTED) {
        return false;
    }
    skip_space(cursor);
    if (scan_unsigned(cursor, 10, waiting) != ScanStatus::CONVERTED || running > INT64_MAX / 2 ||
        waiting > INT64_MAX / 2) {
        return false;
    }
    busy_ns = static_cast<std::int64_t>(running + waiting);
    return true;
}

std::int64_t started_before(std::int64_t busy_ns, std::int64_t read_at_ns) {
    const std::int64_t proven = busy_ns - busy_ns / BUSY_CLOCK_SHARE - BUSY_CLOCK_MARGIN_NS;
    if (proven <= 0 || read_at_ns <= proven) {
        return 0;
    }
    return read_at_ns - proven;
}

}  // namespace flowscribe::owner
