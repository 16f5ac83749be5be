// Entry point of the flowscribe daemon: records without arguments or with --receivers, answers
// -h and -V.
#include <cstddef>
#include <cstdlib>
#include <span>

#include "app/command_line.hpp"
#include "app/lifecycle.hpp"
#include "diagnostics/say.hpp"

int main(int argc, char* argv[]) {
    namespace app = flowscribe::app;
    // Before any message: under systemd, standard error may be the journal.
    flowscribe::diagnostics::find_journal(std::getenv("JOURNAL_STREAM"));
    const std::span<const char* const> arguments =
        argc > 0 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
                 : std::span<const char* const>();
    const app::Command command = app::read_command_line(arguments);
    if (command != app::Command::RUN) {
        return app::answer_command(command, arguments);
    }
    return app::run_daemon(std::getenv("NOTIFY_SOCKET"), app::receivers_asked(arguments));
}
