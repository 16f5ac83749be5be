// The console and the append-only event log that every event line goes to.
#pragma once

#include <cstddef>
#include <string_view>

namespace flowscribe::report {

inline constexpr const char* EVENT_LOG_PATH = "network_connections.log";

// Room for the lines that are written out together; a batch that outgrows it is written in
// several pieces, each holding whole lines.
inline constexpr std::size_t PENDING_LINES_SIZE = 65536;

// Opens the event log in the working directory for appending, creating it when missing.
// On failure reports "fopen(network_connections.log)" with the system's error text on standard
// error; event lines then go to standard output only.
void open_event_log();

// Closes the event log when it is open, after writing out any lines still queued.
void close_event_log();

// Queues `line` (without its newline; at most a few hundred characters) to be written with the
// next flush_event_lines. Writes out the lines already queued first when they leave no room.
void queue_event_line(std::string_view line);

// Writes the queued lines, each with a newline, to standard output and then to the event log
// when it is open: one write per stream, finished when the system takes only part of it. A
// write the log refuses part of the way (a full file system) is undone back to the end of the
// last whole line, so the log never keeps part of a line. Failures are otherwise ignored.
void flush_event_lines();

// Writes `line` and a newline to standard output, then to the event log when it is open, at
// once: queue_event_line and flush_event_lines.
void write_event_line(std::string_view line);

}  // namespace flowscribe::report
