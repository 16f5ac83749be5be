// The command line: help, version, and anything else refused with the usage.
#include "app/command_line.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/event_shares.hpp"
#include "support/fd_capture.hpp"

namespace flowscribe::app {
namespace {

using test_support::FdCapture;

// One command line and the answer expected of it. The strings are borrowed pointers, so what they
// point into has to outlive the case.
struct ArgumentsCase {
    std::vector<const char*> arguments;
    Command command;
    int status;
    const char* out_starts;  // the start of standard output, or of standard error when refused
    const char* names;       // the argument the refusal names
};

// The expected command, not the one just read, is handed to answer_command, so a wrong reading
// does not also change what is tested of the answer.
TEST(CommandLine, AnswersHelpAndVersionAndRefusesTheRest) {
    // Kept in a named string because two cases hold its c_str(); a temporary would be gone before
    // the loop reads it.
    const std::string version = std::string("flowscribe ") + program_version() + "\n";
    const std::vector<ArgumentsCase> cases = {
        {{"-h"}, Command::HELP, 0, "Usage: flowscribe ", nullptr},
        {{"--help"}, Command::HELP, 0, "Usage: flowscribe ", nullptr},
        {{"-V"}, Command::VERSION, 0, version.c_str(), nullptr},
        {{"--version"}, Command::VERSION, 0, version.c_str(), nullptr},
        {{"--bogus"},
         Command::MISUSE,
         2,
         "flowscribe: unknown argument '--bogus'\nUsage: ",
         "--bogus"},
        {{"-hV"}, Command::MISUSE, 2, "flowscribe: unknown argument '-hV'\nUsage: ", "-hV"},
        {{""}, Command::MISUSE, 2, "flowscribe: unknown argument ''\nUsage: ", ""},
        {{"-h", "x"}, Command::MISUSE, 2, "flowscribe: unknown argument 'x'\nUsage: ", "x"},
        {{"y", "-h"}, Command::MISUSE, 2, "flowscribe: unknown argument 'y'\nUsage: ", "y"},
    };
    // Checked apart because the loop labels its trace with arguments[0], which an empty vector
    // does not have.
    EXPECT_EQ(read_command_line({}), Command::RUN);
    for (const ArgumentsCase& c : cases) {
        SCOPED_TRACE(std::string(c.arguments[0]));
        EXPECT_EQ(read_command_line(c.arguments), c.command);
        FdCapture out(STDOUT_FILENO);
        FdCapture err(STDERR_FILENO);
        EXPECT_EQ(answer_command(c.command, c.arguments), c.status);
        const std::string printed = out.finish();
        const std::string refused = err.finish();
        // Status 0 expects the text on standard output, status 2 on standard error; the other
        // stream must stay empty.
        EXPECT_TRUE((c.status == 0 ? printed : refused).starts_with(c.out_starts))
            << printed << refused;
        EXPECT_EQ(c.status == 0 ? refused : printed, "");
    }
}

TEST(CommandLine, ReadsHowManyReceiversAreAsked) {
    struct Case {
        std::vector<const char*> arguments;
        Command command;
        std::size_t receivers;  // 0: a value refused
    };
    // 0 and 5 lie just outside the accepted 1 to 4, and 12 shows that its leading 1 is not read by
    // itself. A bare --receivers, or a second argument after a good one, is misuse too, but
    // receivers_asked then gives 1, as for no arguments, not the 0 of a refused value.
    const std::vector<Case> cases = {
        {{}, Command::RUN, 1},
        {{"--receivers=1"}, Command::RUN, 1},
        {{"--receivers=4"}, Command::RUN, 4},
        {{"--receivers=0"}, Command::MISUSE, 0},
        {{"--receivers=5"}, Command::MISUSE, 0},
        {{"--receivers=12"}, Command::MISUSE, 0},
        {{"--receivers="}, Command::MISUSE, 0},
        {{"--receivers"}, Command::MISUSE, 1},
        {{"--receivers=4", "-h"}, Command::MISUSE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "none" : c.arguments[0]);
        EXPECT_EQ(read_command_line(c.arguments), c.command);
        EXPECT_EQ(receivers_asked(c.arguments), c.receivers);
    }
    const std::vector<const char*> automatic = {"--receivers=auto"};
    EXPECT_EQ(read_command_line(automatic), Command::RUN);
    // The number behind auto is left open; just its bounds are checked.
    EXPECT_GE(receivers_asked(automatic), 1U);
    EXPECT_LE(receivers_asked(automatic), MAX_EVENT_SHARES);
}

}  // namespace
}  // namespace flowscribe::app
