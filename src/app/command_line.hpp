// The daemon's few arguments: help and version, answered without starting to record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::app {

// What the command line asks for.
enum class Command : std::uint8_t {
    RUN,      // no argument, or --receivers=N: record
    HELP,     // -h or --help
    VERSION,  // -V or --version
    MISUSE,   // anything else
};

// Exit status after a command line that asks for something the daemon does not do.
inline constexpr int USAGE_EXIT_STATUS = 2;

// The project's version, as the build was given it.
const char* program_version();

// What `arguments` (argv without the program's name) ask for; one argument at most.
Command read_command_line(std::span<const char* const> arguments);

// How many event sockets, each with its own receiving thread, `arguments` ask for: N for
// --receivers=N (1 to MAX_EVENT_SHARES), one for each CPU the daemon may run on (at most
// MAX_EVENT_SHARES) for --receivers=auto, 1 without the option; 0 for another value.
std::size_t receivers_asked(std::span<const char* const> arguments);

// Answers a command other than RUN and returns the exit status: the usage on standard output
// and 0 for HELP, "flowscribe VERSION" on standard output and 0 for VERSION, and for MISUSE
// "flowscribe: unknown argument 'ARG'" (the first of `arguments`) and the usage on standard
// error and USAGE_EXIT_STATUS. Opens nothing.
int answer_command(Command command, std::span<const char* const> arguments);

}  // namespace flowscribe::app
