// The console and the append-only event log: every event line goes to both, each batch of lines
// with one write per stream, standard output first.
#include "report/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
    std::size_t pending_length{0};  // of the lines queued since the last flush
};

EventLog event_log;

// The lines queued since the last flush, each ended by its newline.
std::array<char, PENDING_LINES_SIZE> pending_lines;

// Writes `count` bytes of `data` to `fd`, going on after a partial write or an interruption.
// Returns how many bytes were written before a failure stopped it (all of them on success).
std::size_t write_fully(int fd, const char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, data + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

// Appends whole lines to the log. When the file system takes only part of them, the bytes of
// the line that was cut are taken off the end of the file again.
void append_to_log(const char* data, std::size_t count) {
    const std::size_t done = write_fully(event_log.fd, data, count);
    if (done == count) {
        return;
    }
    std::size_t whole = done;
    while (whole > 0 && data[whole - 1] != '\n') {
        --whole;
    }
    const std::size_t cut = done - whole;
    if (cut == 0) {
        return;
    }
    // Appending left the offset at the end of what was just written.
    const off_t end = lseek(event_log.fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(cut)) {
        ftruncate(event_log.fd, end - static_cast<off_t>(cut));
    }
}

// Opens the log in its directory for appending, creating it when missing; -1 on failure with
// errno set.
int open_log_file() {
    return openat(event_log.directory_fd, EVENT_LOG_PATH, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0666);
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

// Opens the log again in its directory; on failure reports it once and keeps the old one.
void open_again() {
    const int fd = open_log_file();
    if (fd >= 0) {
        replace_log(fd);
    } else if (!event_log.reopen_failure_reported) {
        report_open_failure();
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

void open_event_log() {
    event_log.directory_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (event_log.directory_fd < 0) {
        event_log.directory_fd = AT_FDCWD;
    }
    event_log.fd = open_log_file();
    if (event_log.fd < 0) {
        report_open_failure();
    }
}

void follow_event_log(std::time_t now) {
    if (event_log.fd < 0 || now == event_log.last_check) {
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
    event_log = EventLog{};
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
}

void flush_event_lines() {
    if (event_log.pending_length == 0) {
        return;
    }
    // Write failures are ignored: a lost line is not worth stopping the recording.
    write_fully(STDOUT_FILENO, pending_lines.data(), event_log.pending_length);
    if (event_log.fd >= 0) {
        append_to_log(pending_lines.data(), event_log.pending_length);
    }
    event_log.pending_length = 0;
}

}  // namespace flowscribe::report
