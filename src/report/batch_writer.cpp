// Every event line to the console and the event log: each batch of lines with one write per
// stream, standard output first, and a failing stream told of once.
#include "report/batch_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "diagnostics/say.hpp"
#include "report/event_log.hpp"

namespace flowscribe::report {

using diagnostics::Priority;

namespace {

// The lines queued since the last flush: each thread that reports events queues its own.
struct PendingLines {
    std::size_t length{0};
    std::size_t count{0};
};

thread_local PendingLines pending;

// Held while lines are written out, and while the log's file changes (event_log.cpp): what
// became of the lines written out before, and the streams' failures, are kept under it.
std::mutex output_lock;
LineCounts written_counts;

// How many times a thread tries the lock before it sleeps on it. Another thread's writes take
// a few microseconds: waiting that long costs less than being put to sleep and woken again,
// which with several receiving threads was a quarter of their time.
constexpr int OUTPUT_LOCK_TRIES = 256;

// Takes output_lock, trying it for a while before sleeping on it.
void take_output_lock() {
    for (int i = 0; i < OUTPUT_LOCK_TRIES; ++i) {
        if (output_lock.try_lock()) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    output_lock.lock();
}

// A stream that lines do not reach: whether that is so now, the call that failed (a write, or
// for the log its opening), and the lines lost since it began.
struct StreamFailure {
    const char* name{nullptr};
    bool failing{false};
    const char* call{"write"};
    std::uint64_t lines_lost{0};
};

StreamFailure stdout_failure{.name = "standard output"};
StreamFailure log_failure{.name = "network_connections.log"};

// The lines queued since the last flush, each ended by its newline.
thread_local std::array<char, PENDING_LINES_SIZE> pending_lines;

// The lines (each ended by its newline) among the `count` bytes of `data`.
std::size_t lines_in(const char* data, std::size_t count) {
    return static_cast<std::size_t>(std::count(data, data + count, '\n'));
}

// Notes that `lines` of a write to `stream` did not reach it, with the error: says so when the
// stream starts failing.
void note_failure(StreamFailure& stream, std::size_t lines, int error) {
    if (!stream.failing) {
        diagnostics::say(Priority::ERROR, "write(%s): %s", stream.name, std::strerror(error));
        stream.failing = true;
        stream.call = "write";
        stream.lines_lost = 0;
    }
    stream.lines_lost += lines;
}

// Notes that a write to `stream` went through whole: says so when it had been failing.
void note_success(StreamFailure& stream) {
    if (stream.failing) {
        diagnostics::say(Priority::WARNING, "%s(%s): works again; %llu lines did not reach it",
                         stream.call, stream.name,
                         static_cast<unsigned long long>(stream.lines_lost));
        stream.failing = false;
    }
}

// Appends whole lines to the log; returns how many of the `lines` it took. When the file
// system takes only part of them, the bytes of the line that was cut are taken off the end of
// the file again.
std::size_t append_to_log(const char* data, std::size_t count, std::size_t lines) {
    const std::size_t done = diagnostics::write_fully(event_log_fd(), data, count);
    if (done == count) {
        note_success(log_failure);
        return lines;
    }
    const int error = errno;
    std::size_t whole = done;
    while (whole > 0 && data[whole - 1] != '\n') {
        --whole;
    }
    const std::size_t cut = done - whole;
    if (cut != 0) {
        // Appending left the offset at the end of what was just written.
        const off_t end = lseek(event_log_fd(), 0, SEEK_CUR);
        if (end >= static_cast<off_t>(cut)) {
            ftruncate(event_log_fd(), end - static_cast<off_t>(cut));
        }
    }
    const std::size_t taken = lines_in(data, whole);
    note_failure(log_failure, lines - taken, error);
    return taken;
}

}  // namespace

void queue_event_line(std::string_view line) {
    if (pending.length + line.size() + 1 > pending_lines.size()) {
        flush_event_lines();
    }
    // A line longer than the whole buffer is cut; event lines are far shorter.
    const std::size_t count = std::min(line.size(), pending_lines.size() - 1 - pending.length);
    std::memcpy(pending_lines.data() + pending.length, line.data(), count);
    pending.length += count;
    pending_lines[pending.length++] = '\n';
    ++pending.count;
}

void flush_event_lines() {
    if (pending.length == 0) {
        return;
    }
    // A failed write is reported, not retried: a lost line is not worth stopping the recording.
    // Whole batches are written under the lock, so lines of two threads never mix within one.
    take_output_lock();
    const std::lock_guard written(output_lock, std::adopt_lock);
    const std::size_t lines = pending.count;
    const std::size_t shown =
        diagnostics::write_fully(STDOUT_FILENO, pending_lines.data(), pending.length);
    std::size_t stdout_lines = lines;
    if (shown == pending.length) {
        note_success(stdout_failure);
    } else {
        stdout_lines = lines_in(pending_lines.data(), shown);
        // A reader that went away is the normal end of a pipe, not a failure to report.
        if (errno != EPIPE) {
            note_failure(stdout_failure, lines - stdout_lines, errno);
        }
    }
    const std::size_t logged =
        event_log_fd() >= 0 ? append_to_log(pending_lines.data(), pending.length, lines) : 0;
    if (event_log_fd() < 0 && log_failure.failing) {
        log_failure.lines_lost += lines;
    }
    written_counts.written += std::max(stdout_lines, logged);
    written_counts.not_logged += lines - logged;
    pending.length = 0;
    pending.count = 0;
}

void note_log_unopened() {
    if (!log_failure.failing) {
        log_failure.failing = true;
        log_failure.call = "fopen";
        log_failure.lines_lost = 0;
    }
}

LineCounts line_counts() {
    const std::scoped_lock written(output_lock);
    return written_counts;
}

std::mutex& event_output_lock() {
    return output_lock;
}

}  // namespace flowscribe::report
