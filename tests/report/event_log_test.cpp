// Event lines to the console and the append-only event log.
#include "report/event_log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/batch_writer.hpp"
#include "report/event_line.hpp"
#include "support/fd_capture.hpp"

namespace flowscribe::report {
namespace {

using test_support::FdCapture;

constexpr const char* PROC_ROOT = "/proc";

// Queues `line` and writes it out at once.
void write_line(std::string_view line) {
    queue_event_line(line);
    flush_event_lines();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a test in a fresh temporary directory and returns to the old one afterwards.
class InTemporaryDirectory : public testing::Test {
protected:
    void SetUp() override {
        old_directory = std::filesystem::current_path();
        std::string pattern = testing::TempDir() + "report_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        std::filesystem::current_path(directory);
    }

    void TearDown() override {
        close_event_log();
        std::filesystem::current_path(old_directory);
        std::filesystem::remove_all(directory);
    }

private:
    std::filesystem::path old_directory;
    std::filesystem::path directory;
};

using EventLog = InTemporaryDirectory;

TEST_F(EventLog, AppendsToAnExistingLogWithoutTruncating) {
    {
        std::ofstream earlier(EVENT_LOG_PATH, std::ios::binary);
        earlier << "line of an earlier run\n";
    }
    FdCapture out(STDOUT_FILENO);
    open_event_log(PROC_ROOT);
    write_line("first");
    close_event_log();
    write_line("after closing");
    open_event_log(PROC_ROOT);
    write_line("second");
    close_event_log();

    EXPECT_EQ(out.finish(), "first\nafter closing\nsecond\n");
    EXPECT_EQ(read_file(EVENT_LOG_PATH), "line of an earlier run\nfirst\nsecond\n");
}

TEST_F(EventLog, CreatesAMissingLog) {
    FdCapture out(STDOUT_FILENO);
    open_event_log(PROC_ROOT);
    write_line("only");
    close_event_log();
    EXPECT_EQ(out.finish(), "only\n");
    EXPECT_EQ(read_file(EVENT_LOG_PATH), "only\n");
}

// A directory in the log's place cannot be opened for writing, even by root.
TEST_F(EventLog, UnopenableLogIsReportedAndLinesGoToTheConsoleOnly) {
    ASSERT_EQ(mkdir(EVENT_LOG_PATH, 0700), 0);
    FdCapture err(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    open_event_log(PROC_ROOT);
    write_line("console only");
    close_event_log();
    EXPECT_EQ(out.finish(), "console only\n");
    EXPECT_EQ(err.finish(),
              "fopen(network_connections.log): Is a directory; event lines go to standard output "
              "alone until it opens\n");
}

// Under the unit standard output is /dev/null: the report says that the lines are lost.
TEST_F(EventLog, UnopenableLogWithStandardOutputNullSaysTheLinesAreLost) {
    ASSERT_EQ(mkdir(EVENT_LOG_PATH, 0700), 0);
    FdCapture err(STDERR_FILENO);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    dup2(null, STDOUT_FILENO);
    open_event_log(PROC_ROOT);
    dup2(saved, STDOUT_FILENO);
    close(null);
    close(saved);
    close_event_log();
    EXPECT_EQ(err.finish(),
              "fopen(network_connections.log): Is a directory; event lines are lost until it "
              "opens (standard output is /dev/null)\n");
}

// The lines written while no log could be opened are counted, and told once it opens.
TEST_F(EventLog, LogThatOpensLateSaysHowManyLinesDidNotReachIt) {
    ASSERT_EQ(mkdir(EVENT_LOG_PATH, 0700), 0);
    FdCapture err(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    open_event_log(PROC_ROOT);
    write_line("a");
    write_line("b");
    ASSERT_EQ(rmdir(EVENT_LOG_PATH), 0);
    follow_event_log(std::time(nullptr) + LOG_RETRY_SECONDS);
    write_line("c");
    write_line("d");
    close_event_log();
    out.finish();
    EXPECT_EQ(err.finish(),
              "fopen(network_connections.log): Is a directory; event lines go to standard output "
              "alone until it opens\nfopen(network_connections.log): works again; 2 lines did "
              "not reach it\n");
    EXPECT_EQ(read_file(EVENT_LOG_PATH), "c\nd\n");
}

// A log whose lock another process holds is named with its directory and that process.
TEST_F(EventLog, LogLockedByAnotherIsRefusedWithItsPathAndHolder) {
    const int holder = open(EVENT_LOG_PATH, O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    FdCapture err(STDERR_FILENO);
    EXPECT_EQ(open_event_log(PROC_ROOT), LogOpening::TAKEN);
    close(holder);
    EXPECT_EQ(err.finish(), "another flowscribe (pid " + std::to_string(getpid()) +
                                ") is writing " + std::filesystem::current_path().string() +
                                "/network_connections.log\n");
}

// Following the log: what another program does to it, then the checks made at given seconds
// with a line written after each, and what each file holds in the end.
struct FollowCase {
    const char* name;
    void (*change)();
    std::vector<std::time_t> checks;
    std::string log;      // network_connections.log
    std::string rotated;  // network_connections.log.1, absent when empty
    std::string errors;
};

constexpr const char* ROTATED_PATH = "network_connections.log.1";

void rename_log() {
    ASSERT_EQ(std::rename(EVENT_LOG_PATH, ROTATED_PATH), 0);
}

void rename_and_create() {
    rename_log();
    std::ofstream fresh(EVENT_LOG_PATH);
}

void remove_log() {
    ASSERT_EQ(unlink(EVENT_LOG_PATH), 0);
}

void rename_and_block() {
    rename_log();
    ASSERT_EQ(mkdir(EVENT_LOG_PATH, 0700), 0);
}

TEST_F(EventLog, FollowsItsNameOnceASecond) {
    const std::vector<FollowCase> cases = {
        // A rotation that makes the new log: the next check in another second moves to it.
        {"renamed and created", rename_and_create, {100, 101}, "b\n", "a\nfirst\n", ""},
        // Checks within one second look once.
        {"same second", rename_and_create, {100, 100}, "", "a\nfirst\nb\n", ""},
        // Removed: the name is made again at the first check.
        {"removed", remove_log, {101}, "first\n", "", ""},
        // Renamed with nothing in its place: a rotator gets one second to make the new log.
        {"renamed only", rename_log, {101, 102}, "b\n", "a\nfirst\n", ""},
        // The name cannot be opened: reported once, lines go on to the old file, and the
        // checks go on.
        {"unopenable",
         rename_and_block,
         {101, 102},
         "",
         "a\nfirst\nb\n",
         "fopen(network_connections.log): Is a directory\n"},
    };
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(ROTATED_PATH);
        std::filesystem::remove_all(EVENT_LOG_PATH);
        FdCapture err(STDERR_FILENO);
        FdCapture out(STDOUT_FILENO);
        open_event_log(PROC_ROOT);
        follow_event_log(100);
        write_line("a");
        c.change();
        const std::vector<std::string> texts = {"first", "b", "c"};
        for (std::size_t i = 0; i < c.checks.size(); ++i) {
            follow_event_log(c.checks[i]);
            write_line(texts[i]);
        }
        close_event_log();
        out.finish();
        EXPECT_EQ(err.finish(), c.errors);
        if (std::filesystem::is_regular_file(EVENT_LOG_PATH)) {
            EXPECT_EQ(read_file(EVENT_LOG_PATH), c.log);
        } else {
            EXPECT_EQ(c.log, "");
        }
        EXPECT_EQ(read_file(ROTATED_PATH), c.rotated);
    }
}

// SIGHUP's reopen takes effect at once, and a later check finds nothing to do.
TEST_F(EventLog, ReopensAtOnceOnRequest) {
    open_event_log(PROC_ROOT);
    FdCapture out(STDOUT_FILENO);
    follow_event_log(100);
    write_line("a");
    rename_log();
    reopen_event_log();
    write_line("b");
    follow_event_log(101);
    write_line("c");
    close_event_log();
    out.finish();
    EXPECT_EQ(read_file(ROTATED_PATH), "a\n");
    EXPECT_EQ(read_file(EVENT_LOG_PATH), "b\nc\n");
}

}  // namespace
}  // namespace flowscribe::report
