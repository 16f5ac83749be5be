// The console and the append-only event log: every event line goes to both, each batch of lines
// with one write per stream, standard output first.
#include "report/event_log.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace flowscribe::report {

namespace {

// Absent (-1) until opened, and again after closing.
int event_log_fd = -1;

// Lines queued since the last flush, each ended by its newline.
std::array<char, PENDING_LINES_SIZE> pending_lines;
std::size_t pending_length = 0;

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
    const std::size_t done = write_fully(event_log_fd, data, count);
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
    const off_t end = lseek(event_log_fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(cut)) {
        ftruncate(event_log_fd, end - static_cast<off_t>(cut));
    }
}

}  // namespace

void open_event_log() {
    event_log_fd = open(EVENT_LOG_PATH, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (event_log_fd < 0) {
        std::perror("fopen(network_connections.log)");
    }
}

void close_event_log() {
    flush_event_lines();
    if (event_log_fd >= 0) {
        close(event_log_fd);
        event_log_fd = -1;
    }
}

void queue_event_line(std::string_view line) {
    if (pending_length + line.size() + 1 > pending_lines.size()) {
        flush_event_lines();
    }
    // A line longer than the whole buffer is cut; event lines are far shorter.
    const std::size_t count = std::min(line.size(), pending_lines.size() - 1 - pending_length);
    std::memcpy(pending_lines.data() + pending_length, line.data(), count);
    pending_length += count;
    pending_lines[pending_length++] = '\n';
}

void flush_event_lines() {
    if (pending_length == 0) {
        return;
    }
    // Write failures are ignored: a lost line is not worth stopping the recording.
    write_fully(STDOUT_FILENO, pending_lines.data(), pending_length);
    if (event_log_fd >= 0) {
        append_to_log(pending_lines.data(), pending_length);
    }
    pending_length = 0;
}

void write_event_line(std::string_view line) {
    queue_event_line(line);
    flush_event_lines();
}

}  // namespace flowscribe::report
