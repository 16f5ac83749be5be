// The console and the append-only event log: every event line goes to both, each batch of lines
// with one write per stream, standard output first.
#include "report/event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace flowscribe::report {

namespace {

// The one event log of the process.
struct EventLog {
    int fd{-1};  // absent (-1) until opened, and again after closing
    // The directory the log was opened in, where it is looked for again; the working directory
    // (AT_FDCWD) when it could not be kept open.
    int directory_fd{AT_FDCWD};
    // How the log is followed: the second of the last check, whether the check before found the
    // log renamed with nothing in its place yet, and whether a failure to open it again has
    // been reported since it last opened.
    std::time_t last_check{-1};
    bool renamed_without_successor{false};
    bool reopen_failure_reported{false};
    std::time_t last_open_attempt{-1};  // while no log is open
    std::size_t pending_length{0};      // of the lines queued since the last flush
    std::size_t pending_count{0};
    LineCounts counts{};
};

// A stream that writes fail on: whether it is failing now, and the lines lost since it began.
struct StreamFailure {
    const char* name{nullptr};
    bool failing{false};
    std::uint64_t lines_lost{0};
};

StreamFailure stdout_failure{.name = "standard output"};
StreamFailure log_failure{.name = "network_connections.log"};

EventLog event_log;

// The lines queued since the last flush, each ended by its newline.
std::array<char, PENDING_LINES_SIZE> pending_lines;

// Writes `count` bytes of `data` to `fd`, going on after a partial write or an interruption.
// Returns how many bytes were written before a failure stopped it (all of them on success),
// leaving errno as the failure set it.
std::size_t write_fully(int fd, const char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, data + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) {
                errno = ENOSPC;  // a device that takes nothing and says no more
            }
            break;
        }
    }
    return done;
}

// The lines (each ended by its newline) among the `count` bytes of `data`.
std::size_t lines_in(const char* data, std::size_t count) {
    return static_cast<std::size_t>(std::count(data, data + count, '\n'));
}

// Notes that `lines` of a write to `stream` did not reach it, with the error: says so when the
// stream starts failing.
void note_failure(StreamFailure& stream, std::size_t lines, int error) {
    if (!stream.failing) {
        std::fprintf(stderr, "write(%s): %s\n", stream.name, std::strerror(error));
        stream.failing = true;
        stream.lines_lost = 0;
    }
    stream.lines_lost += lines;
}

// Notes that a write to `stream` went through whole: says so when it had been failing.
void note_success(StreamFailure& stream) {
    if (stream.failing) {
        std::fprintf(stderr, "write(%s): works again; %llu lines did not reach it\n", stream.name,
                     static_cast<unsigned long long>(stream.lines_lost));
        stream.failing = false;
    }
}

// Appends whole lines to the log; returns how many of the `lines` it took. When the file
// system takes only part of them, the bytes of the line that was cut are taken off the end of
// the file again.
std::size_t append_to_log(const char* data, std::size_t count, std::size_t lines) {
    const std::size_t done = write_fully(event_log.fd, data, count);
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
        const off_t end = lseek(event_log.fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(cut)) {
            ftruncate(event_log.fd, end - static_cast<off_t>(cut));
        }
    }
    const std::size_t taken = lines_in(data, whole);
    note_failure(log_failure, lines - taken, error);
    return taken;
}

// What opening the log file found: its descriptor, locked, or -1 with errno set; `taken` when
// another process holds its lock.
struct OpenedLog {
    int fd{-1};
    bool taken{false};
};

// Opens the log in its directory for appending, creating it when missing, and takes its lock.
OpenedLog open_log_file() {
    const int fd = openat(event_log.directory_fd, EVENT_LOG_PATH,
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return {};
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        close(fd);
        return {-1, taken};
    }
    return {fd, false};
}

void report_taken() {
    std::fputs("another flowscribe is writing network_connections.log\n", stderr);
}

// Reports a failure to open the log. The text names fopen, which log readers and alerts match,
// whatever call opened the file.
void report_open_failure() {
    std::perror("fopen(network_connections.log)");
}

// Makes a newly opened log the one written to, closing the old one.
void replace_log(int fd) {
    close(event_log.fd);
    event_log.fd = fd;
    event_log.renamed_without_successor = false;
    event_log.reopen_failure_reported = false;
}

// Whether `fd` is the file the log is open on now.
bool same_file(int fd) {
    struct stat open_file {};
    struct stat other {};
    return fstat(event_log.fd, &open_file) == 0 && fstat(fd, &other) == 0 &&
           open_file.st_dev == other.st_dev && open_file.st_ino == other.st_ino;
}

// Opens the log again in its directory; on failure reports it once and keeps the old one. The
// file the log is open on already stays in use: its lock is the daemon's own.
void open_again() {
    const int fd = openat(event_log.directory_fd, EVENT_LOG_PATH, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        const bool same = same_file(fd);
        close(fd);
        if (same) {
            return;
        }
    }
    const OpenedLog opened = open_log_file();
    if (opened.fd >= 0) {
        replace_log(opened.fd);
    } else if (!event_log.reopen_failure_reported) {
        if (opened.taken) {
            report_taken();
        } else {
            report_open_failure();
        }
        event_log.reopen_failure_reported = true;
    }
}

// Whether the open log has lost its name: removed, or renamed with another file (or nothing)
// under its name now. A rename with nothing in its place yet counts only at the second check
// that finds it so, which leaves a rotator the time to create the new log itself.
bool log_lost_its_name() {
    struct stat open_file {};
    if (fstat(event_log.fd, &open_file) != 0) {
        return false;
    }
    struct stat named {};
    if (fstatat(event_log.directory_fd, EVENT_LOG_PATH, &named, 0) == 0) {
        event_log.renamed_without_successor = false;
        return named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino;
    }
    if (errno != ENOENT) {
        return false;  // the name cannot be looked at now: keep writing where the lines go
    }
    if (open_file.st_nlink == 0) {
        return true;
    }
    const bool waited = event_log.renamed_without_successor;
    event_log.renamed_without_successor = true;
    return waited;
}

}  // namespace

LogOpening open_event_log() {
    event_log.directory_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (event_log.directory_fd < 0) {
        event_log.directory_fd = AT_FDCWD;
    }
    const OpenedLog opened = open_log_file();
    event_log.fd = opened.fd;
    event_log.last_open_attempt = std::time(nullptr);
    if (opened.taken) {
        report_taken();
        return LogOpening::TAKEN;
    }
    if (event_log.fd < 0) {
        report_open_failure();
        return LogOpening::FAILED;
    }
    return LogOpening::OPENED;
}

void follow_event_log(std::time_t now) {
    if (event_log.fd < 0) {
        // No log: tried again, and said again, now and then, so that an operator finds out.
        if (now - event_log.last_open_attempt >= LOG_RETRY_SECONDS) {
            event_log.last_open_attempt = now;
            const OpenedLog opened = open_log_file();
            event_log.fd = opened.fd;
            if (opened.taken) {
                report_taken();
            } else if (opened.fd < 0) {
                report_open_failure();
            }
        }
        return;
    }
    if (now == event_log.last_check) {
        return;
    }
    event_log.last_check = now;
    if (log_lost_its_name()) {
        open_again();
    }
}

void reopen_event_log() {
    if (event_log.fd < 0) {
        return;
    }
    flush_event_lines();
    open_again();
}

void close_event_log() {
    flush_event_lines();
    if (event_log.fd >= 0) {
        close(event_log.fd);
        event_log.fd = -1;
    }
    if (event_log.directory_fd >= 0) {
        close(event_log.directory_fd);
    }
    const LineCounts counts = event_log.counts;
    event_log = EventLog{};
    event_log.counts = counts;
}

void queue_event_line(std::string_view line) {
    if (event_log.pending_length + line.size() + 1 > pending_lines.size()) {
        flush_event_lines();
    }
    // A line longer than the whole buffer is cut; event lines are far shorter.
    const std::size_t count =
        std::min(line.size(), pending_lines.size() - 1 - event_log.pending_length);
    std::memcpy(pending_lines.data() + event_log.pending_length, line.data(), count);
    event_log.pending_length += count;
    pending_lines[event_log.pending_length++] = '\n';
    ++event_log.pending_count;
}

void flush_event_lines() {
    if (event_log.pending_length == 0) {
        return;
    }
    // A failed write is reported, not retried: a lost line is not worth stopping the recording.
    const std::size_t lines = event_log.pending_count;
    const std::size_t shown =
        write_fully(STDOUT_FILENO, pending_lines.data(), event_log.pending_length);
    std::size_t stdout_lines = lines;
    if (shown == event_log.pending_length) {
        note_success(stdout_failure);
    } else {
        stdout_lines = lines_in(pending_lines.data(), shown);
        // A reader that went away is the normal end of a pipe, not a failure to report.
        if (errno != EPIPE) {
            note_failure(stdout_failure, lines - stdout_lines, errno);
        }
    }
    const std::size_t logged =
        event_log.fd >= 0 ? append_to_log(pending_lines.data(), event_log.pending_length, lines)
                          : 0;
    event_log.counts.written += std::max(stdout_lines, logged);
    event_log.counts.not_logged += lines - logged;
    event_log.pending_length = 0;
    event_log.pending_count = 0;
}

LineCounts line_counts() {
    return event_log.counts;
}

}  // namespace flowscribe::report
