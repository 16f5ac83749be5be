// The command line: help, version, and anything else refused with the usage.
#include "app/command_line.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_capture.hpp"

namespace flowscribe::app {
namespace {

using test_support::FdCapture;

struct ArgumentsCase {
    std::vector<const char*> arguments;
    Command command;
    int status;
    const char* out_starts;  // the start of standard output, or of standard error when refused
    const char* names;       // the argument the refusal names
};

TEST(CommandLine, AnswersHelpAndVersionAndRefusesTheRest) {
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
    EXPECT_EQ(read_command_line({}), Command::RUN);
    for (const ArgumentsCase& c : cases) {
        SCOPED_TRACE(std::string(c.arguments[0]));
        EXPECT_EQ(read_command_line(c.arguments), c.command);
        FdCapture out(STDOUT_FILENO);
        FdCapture err(STDERR_FILENO);
        EXPECT_EQ(answer_command(c.command, c.arguments), c.status);
        const std::string printed = out.finish();
        const std::string refused = err.finish();
        EXPECT_TRUE((c.status == 0 ? printed : refused).starts_with(c.out_starts))
            << printed << refused;
        EXPECT_EQ(c.status == 0 ? refused : printed, "");
    }
}

}  // namespace
}  // namespace flowscribe::app
