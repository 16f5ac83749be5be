// Lost events, counters and the tracker's settings, told on standard error in one line each.
#include "app/operator_notes.hpp"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "diagnostics/say.hpp"
#include "report/batch_writer.hpp"

namespace flowscribe::app {

using diagnostics::Priority;

namespace {

// Longer paths are refused by read_netfilter_setting, not cut, so a wrong file is never opened.
constexpr std::size_t SETTING_PATH_SIZE = 256;
constexpr std::size_t SETTING_TEXT_SIZE = 24;

// Says the drops since the last report and moves the mark on. With 120 already reported and the
// counter at 150, it says 30 and keeps 150. A counter that cannot be read comes back as 0. The
// comparison then keeps the unsigned subtraction from wrapping to a huge number, and the mark
// stays at 120 so that old drops are not told twice.
void tell_losses(LossReport& losses, int event_fd, std::int64_t now) {
    const std::uint64_t dropped = dropped_events(event_fd);
    const std::uint64_t lost = dropped > losses.reported ? dropped - losses.reported : 0;
    diagnostics::say(Priority::WARNING, "recv: No buffer space available (%llu events lost)",
                     static_cast<unsigned long long>(lost));
    losses.reported = dropped > losses.reported ? dropped : losses.reported;
    losses.told = true;
    losses.last_report = now;
    losses.pending = false;
}

// Reads `proc_root`/sys/net/netfilter/`name` into `value` (NUL-terminated); false when it
// cannot be read.
bool read_netfilter_setting(const char* proc_root, const char* name,
                            std::array<char, SETTING_TEXT_SIZE>& value) {
    std::array<char, SETTING_PATH_SIZE> path{};
    const int length =
        std::snprintf(path.data(), path.size(), "%s/sys/net/netfilter/%s", proc_root, name);
    // snprintf returns the length the whole path needs without its NUL, so a length equal to the
    // array's size already means a cut path.
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return false;
    }
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    value = {};
    // Reading one byte less than the array holds leaves the last zero in place as the terminator.
    const ssize_t count = read(fd, value.data(), value.size() - 1);
    close(fd);
    // An empty file counts as unreadable, as a failed read does.
    return count > 0;
}

}  // namespace

std::uint64_t dropped_events(int event_fd) {
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t size = sizeof memory;
    if (event_fd < 0 || getsockopt(event_fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &size) != 0) {
        return 0;
    }
    return memory[SK_MEMINFO_DROPS];
}

// A socket whose counter cannot be read adds 0, so the sum can be too low but the others still
// count.
std::uint64_t dropped_events(std::span<const int> event_fds) {
    std::uint64_t dropped = 0;
    for (const int fd : event_fds) {
        dropped += dropped_events(fd);
    }
    return dropped;
}

// The mark must be set first, since report_losses_due does nothing without it. After a report at
// 5.0 s, an overflow at 5.4 s stays pending until a call at 6.0 s or later, and further overflows
// until then share that one report.
void note_overflow(LossReport& losses, int event_fd, std::int64_t now) {
    losses.pending = true;
    report_losses_due(losses, event_fd, now);
}

void report_losses_due(LossReport& losses, int event_fd, std::int64_t now) {
    // `told` lets the first overflow through at once, even when `now` is less than LOSS_REPORT_NS
    // and last_report is still 0.
    if (losses.pending && (!losses.told || now - losses.last_report >= LOSS_REPORT_NS)) {
        tell_losses(losses, event_fd, now);
    }
}

void format_counters(std::span<char> out, const EventCounts& counts, int event_fd) {
    format_counters(out, counts, std::span(&event_fd, 1));
}

void format_counters(std::span<char> out, const EventCounts& counts,
                     std::span<const int> event_fds) {
    const report::LineCounts lines = report::line_counts();
    const auto number = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
    // The drops are read from the sockets here, not taken from a LossReport, so they include
    // losses not yet told of.
    std::snprintf(out.data(), out.size(),
                  "%llu events received, %llu lines written, %llu events lost, %llu lines not "
                  "written to the log, %llu new local flows named, %llu unnamed, %llu left "
                  "unnamed while behind",
                  number(counts.events), number(lines.written), number(dropped_events(event_fds)),
                  number(lines.not_logged), number(counts.named), number(counts.unnamed),
                  number(counts.unnamed_behind));
}

void report_counters(const EventCounts& counts, int event_fd) {
    report_counters(counts, std::span(&event_fd, 1));
}

void report_counters(const EventCounts& counts, std::span<const int> event_fds) {
    // Seven numbers of up to 20 digits, 139 characters of fixed text and the NUL need 280 bytes,
    // so nothing is cut at this size.
    std::array<char, COUNTERS_TEXT_SIZE> text{};
    format_counters(text, counts, event_fds);
    diagnostics::say(Priority::INFO, "flowscribe: %s", text.data());
}

void check_event_setting(const char* proc_root) {
    std::array<char, SETTING_TEXT_SIZE> value{};
    if (read_netfilter_setting(proc_root, "nf_conntrack_events", value) && value[0] == '0') {
        diagnostics::say(Priority::WARNING,
                         "Warning: net.netfilter.nf_conntrack_events is 0: the kernel sends no "
                         "connection tracking events (set it to 1 or 2).");
    }
}

void check_tracking(const char* proc_root, std::uint64_t events) {
    std::array<char, SETTING_TEXT_SIZE> value{};
    // The first character is enough: a count of 10 starts with '1', and only zero starts with '0'.
    // Once an event has come, the file is not opened.
    if (events != 0 || !read_netfilter_setting(proc_root, "nf_conntrack_count", value) ||
        value[0] != '0') {
        return;
    }
    diagnostics::say(Priority::WARNING,
                     "Warning: the connection tracker has followed no flow in this network "
                     "namespace in the minute since start-up (no event, nf_conntrack_count 0): "
                     "no ruleset here seems to use it, so there is nothing to record. Load one, "
                     "for example: nft add table ip t; nft add chain ip t c '{ type filter hook "
                     "output priority 0; }'; nft add rule ip t c ct state new accept");
}

}  // namespace flowscribe::app
