// Messages on standard error: plain on a terminal, with the priority when it is the journal.
#include "diagnostics/say.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_capture.hpp"

namespace flowscribe::diagnostics {
namespace {

using test_support::FdCapture;

// Framing is tested first as a plain function from text to buffer, one row of this type per case,
// where `room` is the buffer size offered and `framed` the exact bytes expected. The second test
// then works on the real descriptor: find_journal leaves behind a decision that stderr_is_journal
// reports and that shapes what say and say_failure write, so it has to be called before the
// messages it should affect.
struct FrameCase {
    const char* name;
    Priority priority;
    bool journal;
    std::string text;
    std::size_t room;
    std::string framed;
};

TEST(FrameMessage, PrefixesEachLineOnlyForTheJournalAndAlwaysEndsWithANewline) {
    // The prefix and the newline both count against the room, and the text gives way: with 6
    // bytes, "<6>" takes 3 and the newline 1, which leaves "ab" of "abcdef".
    const std::vector<FrameCase> cases = {
        {"plain", Priority::WARNING, false, "Warning: x", MESSAGE_SIZE, "Warning: x\n"},
        {"journal", Priority::WARNING, true, "Warning: x", MESSAGE_SIZE, "<4>Warning: x\n"},
        {"error", Priority::ERROR, true, "recv: y", MESSAGE_SIZE, "<3>recv: y\n"},
        {"info", Priority::INFO, true, "flowscribe: 1", MESSAGE_SIZE, "<6>flowscribe: 1\n"},
        {"lines each prefixed", Priority::ERROR, true, "a\nb", MESSAGE_SIZE, "<3>a\n<3>b\n"},
        {"lines plain", Priority::ERROR, false, "a\nb", MESSAGE_SIZE, "a\nb\n"},
        {"cut", Priority::INFO, true, "abcdef", 6, "<6>ab\n"},
        {"cut plain", Priority::INFO, false, "abcdef", 4, "abc\n"},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, MESSAGE_SIZE> out{};
        // `room` may not exceed MESSAGE_SIZE, since the span lies over `out`. The comparison uses
        // the returned length, not a terminator.
        const std::size_t length =
            frame_message(std::span(out.data(), c.room), c.priority, c.journal, c.text);
        EXPECT_EQ(std::string(out.data(), length), c.framed);
    }
}

// JOURNAL_STREAM names standard error by device and inode; anything else leaves text plain.
TEST(FindJournal, ComparesTheStreamWithStandardError) {
    // The capture starts before fstat, so that the device and inode are those of the descriptor
    // find_journal meets.
    FdCapture err(STDERR_FILENO);
    struct stat stream {};
    ASSERT_EQ(fstat(STDERR_FILENO, &stream), 0);
    const std::string names_it =
        std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino);
    // Only the inode differs, so a comparison of the device alone would fail this case.
    const std::string other_inode =
        std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino + 1);
    const std::vector<std::pair<const char*, bool>> cases = {
        {names_it.c_str(), true},
        {other_inode.c_str(), false},
        {nullptr, false},
        {"", false},
        {"12", false},
        {"1:2:3", false},
        {":5", false},
    };
    for (const auto& [value, journal] : cases) {
        SCOPED_TRACE(value == nullptr ? "(unset)" : value);
        find_journal(value);
        EXPECT_EQ(stderr_is_journal(), journal);
    }
    // The last case of the loop left the journal off, so it is switched on again for the prefixed
    // messages.
    find_journal(names_it.c_str());
    // A value other than the ENOENT passed below, so the test can tell that the message uses its
    // argument and that errno survives the call.
    errno = EAGAIN;
    say_failure(Priority::ERROR, "fopen(network_connections.log)", ENOENT);
    EXPECT_EQ(errno, EAGAIN);
    say(Priority::INFO, "flowscribe: %d events", 3);
    // Dropping the journal between messages shows that a later call replaces the earlier decision:
    // the next line has no prefix.
    find_journal(nullptr);
    say(Priority::WARNING, "Warning: %s", "plain");
    EXPECT_EQ(err.finish(),
              "<3>fopen(network_connections.log): No such file or directory\n"
              "<6>flowscribe: 3 events\nWarning: plain\n");
}

}  // namespace
}  // namespace flowscribe::diagnostics
