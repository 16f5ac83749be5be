// The event log's life: opened and locked in its directory, followed through rotations, opened
// again on request, closed.
#include "report/event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "diagnostics/say.hpp"
#include "report/batch_writer.hpp"
#include "report/lock_holder.hpp"

namespace flowscribe::report {

using diagnostics::Priority;

namespace {

// Room for the working directory's path in the message of a log that another daemon holds.
constexpr std::size_t LOG_PATH_SIZE = 4096;

// /dev/null's device number.
constexpr unsigned NULL_DEVICE_MAJOR = 1;
constexpr unsigned NULL_DEVICE_MINOR = 3;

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
    const char* proc_root{nullptr};     // where the holder of the log's lock is looked up
};

EventLog event_log;

// What opening the log file found: its descriptor, locked, or -1 with errno set; `taken` when
// another process holds its lock, and `holder` that process when it can be told (-1 if not).
struct OpenedLog {
    int fd{-1};
    bool taken{false};
    pid_t holder{-1};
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
        struct stat file {};
        const pid_t holder = taken && event_log.proc_root != nullptr && fstat(fd, &file) == 0
                                 ? lock_holder(event_log.proc_root, file.st_dev, file.st_ino)
                                 : -1;
        close(fd);
        return {-1, taken, holder};
    }
    return {fd, false, -1};
}

// Says which daemon holds the log and where the log is, so that an operator can find both.
void report_taken(pid_t holder) {
    std::array<char, LOG_PATH_SIZE> directory{};
    const char* where =
        getcwd(directory.data(), directory.size()) != nullptr ? directory.data() : ".";
    if (holder > 0) {
        diagnostics::say(Priority::ERROR, "another flowscribe (pid %d) is writing %s/%s", holder,
                         where, EVENT_LOG_PATH);
    } else {
        diagnostics::say(Priority::ERROR, "another flowscribe is writing %s/%s", where,
                         EVENT_LOG_PATH);
    }
}

// Whether standard output is /dev/null (as under the unit), where lines go nowhere.
bool stdout_is_null() {
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) &&
           out.st_rdev == makedev(NULL_DEVICE_MAJOR, NULL_DEVICE_MINOR);
}

// Reports a failure to open the log, with `error`. The text names fopen, which log readers and
// alerts match, whatever call opened the file. With no log open, it says where the lines go
// until one opens, and has the lines counted that do not reach it.
void report_open_failure(int error, bool no_log) {
    if (!no_log) {
        // An old file is still written: nothing is lost meanwhile.
        diagnostics::say_failure(Priority::ERROR, "fopen(network_connections.log)", error);
        return;
    }
    diagnostics::say(
        Priority::ERROR, "fopen(network_connections.log): %s; %s", std::strerror(error),
        stdout_is_null() ? "event lines are lost until it opens (standard output is /dev/null)"
                         : "event lines go to standard output alone until it opens");
    note_log_unopened();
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
            report_taken(opened.holder);
        } else {
            report_open_failure(errno, false);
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

LogOpening open_event_log(const char* proc_root) {
    const std::scoped_lock changing(event_output_lock());
    event_log.proc_root = proc_root;
    event_log.directory_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (event_log.directory_fd < 0) {
        event_log.directory_fd = AT_FDCWD;
    }
    const OpenedLog opened = open_log_file();
    event_log.fd = opened.fd;
    event_log.last_open_attempt = std::time(nullptr);
    if (opened.taken) {
        report_taken(opened.holder);
        return LogOpening::TAKEN;
    }
    if (event_log.fd < 0) {
        report_open_failure(errno, true);
        return LogOpening::FAILED;
    }
    return LogOpening::OPENED;
}

void follow_event_log(std::time_t now) {
    const std::scoped_lock changing(event_output_lock());
    if (event_log.fd < 0) {
        // No log: tried again, and said again, now and then, so that an operator finds out.
        if (now - event_log.last_open_attempt >= LOG_RETRY_SECONDS) {
            event_log.last_open_attempt = now;
            const OpenedLog opened = open_log_file();
            event_log.fd = opened.fd;
            if (opened.taken) {
                report_taken(opened.holder);
            } else if (opened.fd < 0) {
                report_open_failure(errno, true);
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
    flush_event_lines();
    const std::scoped_lock changing(event_output_lock());
    if (event_log.fd >= 0) {
        open_again();
    }
}

int event_log_fd() {
    return event_log.fd;
}

void close_event_log() {
    flush_event_lines();
    const std::scoped_lock changing(event_output_lock());
    if (event_log.fd >= 0) {
        close(event_log.fd);
        event_log.fd = -1;
    }
    if (event_log.directory_fd >= 0) {
        close(event_log.directory_fd);
    }
    event_log = EventLog{};
}

}  // namespace flowscribe::report
