// The console and the append-only event log: every event line goes to both, flushed at once.
#include "report/event_log.hpp"

#include <cstdio>

namespace flowscribe::report {

namespace {

// Absent until opened, and again after closing. A plain stream: only close_event_log ends it.
std::FILE* event_log = nullptr;

}  // namespace

void open_event_log() {
    // The stream is owned by this file alone; the guidelines' owner marker is not used here.
    event_log = std::fopen(EVENT_LOG_PATH, "a");  // NOLINT(cppcoreguidelines-owning-memory)
    if (event_log == nullptr) {
        std::perror("fopen(network_connections.log)");
    }
}

void close_event_log() {
    if (event_log != nullptr) {
        std::fclose(event_log);  // NOLINT(cppcoreguidelines-owning-memory): see open_event_log
        event_log = nullptr;
    }
}

void write_event_line(const char* line) {
    // Write and flush failures are ignored: a lost line is not worth stopping the recording.
    std::puts(line);
    std::fflush(stdout);
    if (event_log != nullptr) {
        std::fprintf(event_log, "%s\n", line);
        std::fflush(event_log);
    }
}

}  // namespace flowscribe::report
