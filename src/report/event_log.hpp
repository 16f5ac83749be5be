// The console and the append-only event log that every event line goes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace flowscribe::report {

inline constexpr const char* EVENT_LOG_PATH = "network_connections.log";

// Room for the lines that are written out together; a batch that outgrows it is written in
// several pieces, each holding whole lines.
inline constexpr std::size_t PENDING_LINES_SIZE = 65536;

// How often a log that cannot be opened is tried again, and said so.
inline constexpr std::time_t LOG_RETRY_SECONDS = 60;

// How opening the log went.
enum class LogOpening : std::uint8_t {
    OPENED,
    FAILED,  // reported; event lines go to standard output only, and the log is tried again
    TAKEN,   // another flowscribe holds the log's lock: reported, nothing opened
};

// What became of the lines written out so far.
struct LineCounts {
    std::uint64_t written{0};     // lines standard output or the log took
    std::uint64_t not_logged{0};  // lines that did not reach the log (failed, or no log open)
};

// Opens the event log in the working directory for appending, creating it when missing, keeps
// that directory open so that the log can be found there again after a rotation, and takes an
// exclusive lock on it (flock), so that one daemon writes a log. When another holds the lock,
// reports "another flowscribe is writing network_connections.log" on standard error and returns
// TAKEN. On another failure reports "fopen(network_connections.log)" with the system's error
// text on standard error and returns FAILED: event lines then go to standard output only, and
// follow_event_log tries again (and reports again) every LOG_RETRY_SECONDS.
LogOpening open_event_log();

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

// Closes the event log when it is open, after writing out any lines still queued, and its
// directory.
void close_event_log();

// Queues `line` (without its newline; at most a few hundred characters) to be written with the
// next flush_event_lines. Writes out the lines already queued first when they leave no room.
void queue_event_line(std::string_view line);

// Writes the queued lines, each with a newline, to standard output and then to the event log
// when it is open: one write per stream, finished when the system takes only part of it. A
// write the log refuses part of the way (a full file system) is undone back to the end of the
// last whole line, so the log never keeps part of a line. When writing to a stream starts
// failing, says so once on standard error ("write(network_connections.log): " or
// "write(standard output): " and the system's error text), and once more when it works again,
// with how many lines did not reach it meanwhile; never a line for each failed write. A reader
// of standard output that went away ends the daemon, as a pipe does.
void flush_event_lines();

// What became of the lines written out since start-up.
LineCounts line_counts();

}  // namespace flowscribe::report
