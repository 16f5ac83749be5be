// Help, version and misuse of the command line.
#include "app/command_line.hpp"

#include <cstdio>
#include <string_view>

#include "diagnostics/say.hpp"

namespace flowscribe::app {

namespace {

constexpr const char* USAGE =
    "Usage: flowscribe [-h | --help | -V | --version]\n"
    "Records every connection the kernel's connection tracker starts or drops: one line per\n"
    "IPv4 event on standard output and in network_connections.log in the working directory.\n"
    "Without an argument it records until SIGINT or SIGTERM; SIGHUP reopens the log, SIGUSR1\n"
    "tells the counters. See flowscribe(8).\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit";

}  // namespace

const char* program_version() {
    return FLOWSCRIBE_VERSION;
}

Command read_command_line(std::span<const char* const> arguments) {
    if (arguments.empty()) {
        return Command::RUN;
    }
    if (arguments.size() == 1) {
        const std::string_view argument(arguments[0]);
        if (argument == "-h" || argument == "--help") {
            return Command::HELP;
        }
        if (argument == "-V" || argument == "--version") {
            return Command::VERSION;
        }
    }
    return Command::MISUSE;
}

int answer_command(Command command, std::span<const char* const> arguments) {
    switch (command) {
        case Command::HELP:
            std::puts(USAGE);
            return 0;
        case Command::VERSION:
            std::printf("flowscribe %s\n", program_version());
            return 0;
        case Command::RUN:
        case Command::MISUSE:
            break;
    }
    // The first argument not understood; after one that is, any other is one too many.
    const std::size_t wrong =
        arguments.empty() || read_command_line(arguments.first(1)) == Command::MISUSE ? 0 : 1;
    diagnostics::say(diagnostics::Priority::ERROR, "flowscribe: unknown argument '%s'\n%s",
                     wrong < arguments.size() ? arguments[wrong] : "", USAGE);
    return USAGE_EXIT_STATUS;
}

}  // namespace flowscribe::app
