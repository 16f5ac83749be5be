// The append-only event log: its file, lock and directory, followed through rotations.
#pragma once

#include <cstdint>
#include <ctime>

// Event lines are queued and written out by the batch writer.

namespace flowscribe::report {

inline constexpr const char* EVENT_LOG_PATH = "network_connections.log";

// How often a log that cannot be opened is tried again, and said so.
inline constexpr std::time_t LOG_RETRY_SECONDS = 60;

// How opening the log went.
enum class LogOpening : std::uint8_t {
    OPENED,
    FAILED,  // reported; event lines go to standard output only, and the log is tried again
    TAKEN,   // another flowscribe holds the log's lock: reported, nothing opened
};

// Opens the event log in the working directory for appending, creating it when missing, keeps
// that directory open so that the log can be found there again after a rotation, and takes an
// exclusive lock on it (flock), so that one daemon writes a log. When another holds the lock,
// reports "another flowscribe (pid N) is writing DIRECTORY/network_connections.log" on standard
// error, the holder's pid as `proc_root`/locks tells it (left out when it cannot be told), and
// returns TAKEN. On another failure reports "fopen(network_connections.log): " with the system's
// error text and where event lines go meanwhile ("; event lines go to standard output alone
// until it opens", or "; event lines are lost until it opens (standard output is /dev/null)")
// and returns FAILED: event lines then go to standard output only, counted as not reaching the
// log, and follow_event_log tries again (and reports again) every LOG_RETRY_SECONDS.
LogOpening open_event_log(const char* proc_root);

// Follows the log when it is renamed or removed, at most once a second: when `now` is another
// second than at the last check, compares the log's name in its directory with the open file.
// When the name is gone and the file has no name left (removed), or the name is another file
// (renamed, and a new log made in its place), opens the log there again as open_event_log does
// and closes the old one. When the file was renamed and nothing has its name yet, a rotator is
// given until the next check to make the new log before the daemon makes it. A failure to open
// is reported once, as open_event_log reports it, and tried again at the next check; the lines
// go on to the old file meanwhile. When no log is open, tries to open it every
// LOG_RETRY_SECONDS, reporting each failure.
void follow_event_log(std::time_t now);

// Writes out the lines queued, then opens the log afresh in its directory and closes the old
// one, whatever the name now refers to (the answer to SIGHUP). A failure is reported as
// open_event_log reports it, and the old file stays in use. Does nothing when the log is not
// open.
void reopen_event_log();

// The descriptor of the open event log, or -1 while none is open.
int event_log_fd();

// Closes the event log when it is open, after writing out any lines still queued, and its
// directory.
void close_event_log();

}  // namespace flowscribe::report
