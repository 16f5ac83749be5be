// Reporting an event to the console, and the append-only event log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/event_line.hpp"
#include "report/event_log.hpp"
#include "support/ipv4_text.hpp"
#include "time_zone.hpp"

namespace flowscribe::report {
namespace {

using conntrack::EventKind;
using conntrack::FlowEvent;

using test::ipv4;

// Sends what is written to `target` (1 or 2) into an unlinked temporary file until `finish`.
class FdCapture {
public:
    explicit FdCapture(int target) : fd(target), saved(dup(target)) {
        std::string path = testing::TempDir() + "report_capture_XXXXXX";
        file = mkstemp(path.data());
        EXPECT_GE(file, 0);
        unlink(path.c_str());
        std::fflush(nullptr);
        dup2(file, fd);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    FdCapture(FdCapture&&) = delete;
    FdCapture& operator=(FdCapture&&) = delete;
    ~FdCapture() {
        restore();
        close(file);
    }

    // Restores the descriptor and returns everything written to it.
    std::string finish() {
        restore();
        std::string text;
        std::array<char, 4096> chunk{};
        off_t offset = 0;
        ssize_t n = 0;
        while ((n = pread(file, chunk.data(), chunk.size(), offset)) > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }

private:
    void restore() {
        if (saved >= 0) {
            std::fflush(nullptr);
            dup2(saved, fd);
            close(saved);
            saved = -1;
        }
    }

    int fd;
    int saved;
    int file = -1;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the attribution stub saw, one record per call.
struct AttributionCall {
    FlowEvent event;
    bool src_is_local;
    bool dst_is_local;
    std::size_t suffix_size;
    bool suffix_empty;
};

std::vector<AttributionCall> calls;
const char* stub_suffix = "";
const char* stub_time_zone = nullptr;

void record_attribution(const FlowEvent& event, bool src_is_local, bool dst_is_local,
                        std::span<char> suffix) {
    calls.push_back({event, src_is_local, dst_is_local, suffix.size(), suffix[0] == '\0'});
    std::snprintf(suffix.data(), suffix.size(), "%s", stub_suffix);
    if (stub_time_zone != nullptr) {
        TimeZone::set(stub_time_zone);
    }
}

FlowEvent outgoing_tcp(EventKind kind) {
    FlowEvent event{};
    event.kind = kind;
    event.protocol = 6;
    event.src_addr = ipv4("10.0.0.5");
    event.dst_addr = ipv4("10.0.0.9");
    event.has_ports = true;
    event.src_port = 123;
    event.dst_port = 443;
    return event;
}

LocalAddressTable local_host() {
    LocalAddressTable table{};
    table.addresses[0] = ipv4("127.0.0.1");
    table.addresses[1] = ipv4("10.0.0.5");
    table.count = 2;
    return table;
}

// The lines written, each with its stamp checked and cut off.
std::vector<std::string> unstamped_lines(const std::string& output) {
    const std::regex stamped_line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)\n)");
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        const std::string with_newline = line + "\n";
        EXPECT_TRUE(std::regex_match(with_newline, match, stamped_line)) << line;
        lines.push_back(match.size() > 1 ? match[1].str() : line);
    }
    EXPECT_TRUE(output.empty() || output.back() == '\n');
    return lines;
}

TEST(ReportEvent, GivesTheStepFlagsAndAnEmptySuffixAndWritesItsText) {
    calls.clear();
    stub_suffix = " [app:browser pid:812]";
    const LocalAddressTable table = local_host();
    const FlowEvent first = outgoing_tcp(EventKind::NEW);
    FlowEvent second = outgoing_tcp(EventKind::NEW);
    std::swap(second.src_addr, second.dst_addr);
    std::swap(second.src_port, second.dst_port);

    FdCapture out(STDOUT_FILENO);
    report_event(first, table, record_attribution);
    report_event(second, table, record_attribution);
    const std::string output = out.finish();

    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].event, first);
    EXPECT_TRUE(calls[0].src_is_local);
    EXPECT_FALSE(calls[0].dst_is_local);
    EXPECT_FALSE(calls[1].src_is_local);
    EXPECT_TRUE(calls[1].dst_is_local);
    for (const AttributionCall& call : calls) {
        EXPECT_EQ(call.suffix_size, APP_SUFFIX_SIZE);
        EXPECT_TRUE(call.suffix_empty);  // also after an earlier event filled its suffix
    }
    EXPECT_EQ(unstamped_lines(output),
              (std::vector<std::string>{
                  "[NEW   ] [OUT ] TCP 10.0.0.5:123 ==> 10.0.0.9:443 [app:browser pid:812]",
                  "[NEW   ] [IN  ] TCP 10.0.0.9:443 <== 10.0.0.5:123 [app:browser pid:812]"}));
}

TEST(ReportEvent, WithoutStepHasNoSuffix) {
    FdCapture out(STDOUT_FILENO);
    report_event(outgoing_tcp(EventKind::NEW), LocalAddressTable{}, nullptr);
    report_event(outgoing_tcp(EventKind::DESTROY), LocalAddressTable{}, nullptr);
    EXPECT_EQ(unstamped_lines(out.finish()),
              (std::vector<std::string>{"[NEW   ] [FWD ] TCP 10.0.0.5:123 --> 10.0.0.9:443",
                                        "[DESTROY] [FWD ] TCP 10.0.0.5:123 --> 10.0.0.9:443"}));
}

// The step moves the clock's local form 14 hours ahead: a stamp taken after it shows that.
TEST(ReportEvent, TakesTheTimeStampAfterTheStep) {
    const TimeZone utc("UTC");
    calls.clear();
    stub_suffix = "";
    stub_time_zone = "XYZ-14";

    FdCapture out(STDOUT_FILENO);
    const std::time_t before = std::time(nullptr);
    report_event(outgoing_tcp(EventKind::NEW), local_host(), record_attribution);
    const std::time_t after = std::time(nullptr);
    const std::string output = out.finish();

    std::vector<std::string> allowed;
    for (std::time_t t = before; t <= after; ++t) {
        std::array<char, TIME_STAMP_SIZE> stamp{};
        format_time_stamp(t, stamp);
        allowed.push_back(std::string("[") + stamp.data() + "] ");
    }
    stub_time_zone = nullptr;

    ASSERT_EQ(calls.size(), 1U);
    bool found = false;
    for (const std::string& prefix : allowed) {
        found = found || output.rfind(prefix, 0) == 0;
    }
    EXPECT_TRUE(found) << output;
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
    open_event_log();
    write_event_line("first");
    close_event_log();
    write_event_line("after closing");
    open_event_log();
    write_event_line("second");
    close_event_log();

    EXPECT_EQ(out.finish(), "first\nafter closing\nsecond\n");
    EXPECT_EQ(read_file(EVENT_LOG_PATH), "line of an earlier run\nfirst\nsecond\n");
}

TEST_F(EventLog, CreatesAMissingLog) {
    FdCapture out(STDOUT_FILENO);
    open_event_log();
    write_event_line("only");
    close_event_log();
    EXPECT_EQ(out.finish(), "only\n");
    EXPECT_EQ(read_file(EVENT_LOG_PATH), "only\n");
}

// A directory in the log's place cannot be opened for writing, even by root.
TEST_F(EventLog, UnopenableLogIsReportedAndLinesGoToTheConsoleOnly) {
    ASSERT_EQ(mkdir(EVENT_LOG_PATH, 0700), 0);
    FdCapture err(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    open_event_log();
    write_event_line("console only");
    close_event_log();
    EXPECT_EQ(out.finish(), "console only\n");
    EXPECT_EQ(err.finish(), "fopen(network_connections.log): Is a directory\n");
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
        open_event_log();
        follow_event_log(100);
        write_event_line("a");
        c.change();
        const std::vector<std::string> texts = {"first", "b", "c"};
        for (std::size_t i = 0; i < c.checks.size(); ++i) {
            follow_event_log(c.checks[i]);
            write_event_line(texts[i]);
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
    open_event_log();
    FdCapture out(STDOUT_FILENO);
    follow_event_log(100);
    write_event_line("a");
    rename_log();
    reopen_event_log();
    write_event_line("b");
    follow_event_log(101);
    write_event_line("c");
    close_event_log();
    out.finish();
    EXPECT_EQ(read_file(ROTATED_PATH), "a\n");
    EXPECT_EQ(read_file(EVENT_LOG_PATH), "b\nc\n");
}

}  // namespace
}  // namespace flowscribe::report
