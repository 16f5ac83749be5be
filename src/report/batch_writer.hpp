// The lines of a batch of events, queued and written out together to the console and the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace flowscribe::report {

// Room for the lines that are written out together; a batch that outgrows it is written in
// several pieces, each holding whole lines.
inline constexpr std::size_t PENDING_LINES_SIZE = 65536;

// What became of the lines written out so far.
struct LineCounts {
    std::uint64_t written{0};     // lines standard output or the log took
    std::uint64_t not_logged{0};  // lines that did not reach the log (failed, or no log open)
};

// Queues `line` (without its newline; at most a few hundred characters) to be written with the
// calling thread's next flush_event_lines: each thread queues its own lines. Writes out the
// lines already queued first when they leave no room.
void queue_event_line(std::string_view line);

// Writes the lines the calling thread queued, each with a newline, to standard output and then
// to the event log when it is open, under event_output_lock, so that the lines of threads that
// write at once never interleave within a batch: one write per stream, finished when the system
// takes only part of it. A write the log refuses part of the way (a full file system) is undone
// back to the end of the last whole line, so the log never keeps part of a line. When writing to a
// stream starts failing, says so once on standard error ("write(network_connections.log): " or
// "write(standard output): " and the system's error text), and once more when it works again,
// with how many lines did not reach it meanwhile; never a line for each failed write. A reader
// of standard output that went away ends the daemon, as a pipe does.
void flush_event_lines();

// Notes, with event_output_lock held (the log's opener holds it), that the log could not be
// opened, which the opener has reported: the lines written out
// while no log is open count as not reaching it, and the first write to the log once it is
// open again says "fopen(network_connections.log): works again; N lines did not reach it" on
// standard error, as after failed writes.
void note_log_unopened();

// What became of the lines written out since start-up.
LineCounts line_counts();

// The lock held while lines are written out and while the event log's file changes (opened,
// followed, reopened, closed), so that no write goes to a file being replaced. Not held by the
// caller of flush_event_lines, which takes it.
std::mutex& event_output_lock();

}  // namespace flowscribe::report
