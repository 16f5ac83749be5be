// Help, version and misuse of the command line.
#include "app/command_line.hpp"

#include <cstdio>
#include <string_view>

#include "app/event_shares.hpp"
#include "diagnostics/say.hpp"

namespace flowscribe::app {

namespace {

constexpr const char* USAGE =
    "Usage: flowscribe [-h | --help | -V | --version | --receivers=N | --receivers=auto]\n"
    "Records every connection the kernel's connection tracker starts or drops: one line per\n"
    "IPv4 event on standard output and in network_connections.log in the working directory.\n"
    "Without an argument it records until SIGINT or SIGTERM; SIGHUP reopens the log, SIGUSR1\n"
    "tells the counters. See flowscribe(8).\n"
    "\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "  --receivers=N|auto  receive with N event sockets and threads (1 to 4; auto: one per\n"
    "                      CPU, at most 4), each a share of the flows: a flow's lines keep\n"
    "                      their order, lines of different flows may not (default 1)";

constexpr std::string_view RECEIVERS_OPTION = "--receivers=";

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
        if (argument.starts_with(RECEIVERS_OPTION) && receivers_asked(arguments) != 0) {
            return Command::RUN;
        }
    }
    return Command::MISUSE;
}

std::size_t receivers_asked(std::span<const char* const> arguments) {
    if (arguments.size() != 1 || !std::string_view(arguments[0]).starts_with(RECEIVERS_OPTION)) {
        return 1;
    }
    const std::string_view value = std::string_view(arguments[0]).substr(RECEIVERS_OPTION.size());
    if (value == "auto") {
        return event_share_count();
    }
    if (value.size() != 1 || value[0] < '1' || value[0] > '9') {
        return 0;
    }
    const auto count = static_cast<std::size_t>(value[0] - '0');
    return count <= MAX_EVENT_SHARES ? count : 0;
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
