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
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<char, STAT_SIZE> text{};
    const ssize_t count = read(fd, text.data(), text.size());
    close(fd);
    if (count <= 0) {
        return false;
    }
    const std::string_view line(text.data(), static_cast<std::size_t>(count));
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

}  // namespace flowscribe::owner
