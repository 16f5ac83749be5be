// The console and the append-only event log that every event line goes to.
#pragma once

namespace flowscribe::report {

inline constexpr const char* EVENT_LOG_PATH = "network_connections.log";

// Opens the event log in the working directory for appending, creating it when missing.
// On failure reports "fopen(network_connections.log)" with the system's error text on standard
// error; event lines then go to standard output only.
void open_event_log();

// Closes the event log when it is open.
void close_event_log();

// Writes `line` and a newline to standard output, then to the event log when it is open,
// flushing each.
void write_event_line(const char* line);

}  // namespace flowscribe::report
