// Lost events, counters and the events setting, told on standard error in one line each.
#include "app/operator_notes.hpp"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "report/batch_writer.hpp"

namespace flowscribe::app {
namespace {

void tell_losses(LossReport& losses, int event_fd, std::time_t now) {
    const std::uint64_t dropped = dropped_events(event_fd);
    const std::uint64_t lost = dropped > losses.reported ? dropped - losses.reported : 0;
    std::fprintf(stderr, "recv: No buffer space available (%llu events lost)\n",
                 static_cast<unsigned long long>(lost));
    losses.reported = dropped > losses.reported ? dropped : losses.reported;
    losses.last_report = now;
    losses.pending = false;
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

void note_overflow(LossReport& losses, int event_fd, std::time_t now) {
    losses.pending = true;
    report_losses_due(losses, event_fd, now);
}

void report_losses_due(LossReport& losses, int event_fd, std::time_t now) {
    if (losses.pending && now - losses.last_report >= LOSS_REPORT_SECONDS) {
        tell_losses(losses, event_fd, now);
    }
}

void report_counters(const EventCounts& counts, int event_fd) {
    const report::LineCounts lines = report::line_counts();
    const auto number = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
    std::fprintf(stderr,
                 "flowscribe: %llu events received, %llu lines written, %llu events lost, %llu "
                 "lines not written to the log, %llu new local flows named, %llu unnamed, %llu "
                 "left unnamed while behind\n",
                 number(counts.events), number(lines.written), number(dropped_events(event_fd)),
                 number(lines.not_logged), number(counts.named), number(counts.unnamed),
                 number(counts.unnamed_behind));
}

void check_event_setting(const char* proc_root) {
    std::array<char, 256> path{};
    const int length = std::snprintf(path.data(), path.size(),
                                     "%s/sys/net/netfilter/nf_conntrack_events", proc_root);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return;
    }
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::array<char, 16> value{};
    const ssize_t count = read(fd, value.data(), value.size() - 1);
    close(fd);
    if (count > 0 && value[0] == '0') {
        std::fputs(
            "Warning: net.netfilter.nf_conntrack_events is 0: the kernel sends no "
            "connection tracking events (set it to 1 or 2).\n",
            stderr);
    }
}

}  // namespace flowscribe::app
