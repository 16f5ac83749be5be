// How a line names a flow's process: the suffix's text, and a command name shown safely.
#include "report/app_suffix.hpp"

#include <array>

#include <gtest/gtest.h>

namespace flowscribe::report {
namespace {

TEST(AppSuffix, NamesTheProcessAndIsCutToItsBuffer) {
    std::array<char, 128> suffix{};
    format_app_suffix("caf\xc3\xa9", 812, suffix);
    EXPECT_STREQ(suffix.data(), " [app:caf\xc3\xa9 pid:812]");
    format_app_suffix("", -1, suffix);
    EXPECT_STREQ(suffix.data(), " [app: pid:-1]");
    format_app_suffix("bad\x1b]0;x\x07\r\x7fname", 206, suffix);
    EXPECT_STREQ(suffix.data(), " [app:bad?]0;x???name pid:206]");
    std::array<char, 10> small{};
    format_app_suffix("tcpsrc", 201, small);
    EXPECT_STREQ(small.data(), " [app:tcp");
}

// Names as a hostile local user might choose them, and what the suffix shows.
TEST(ShownName, ControlsBidiAndMalformedUtf8BecomeQuestionMarks) {
    struct NameCase {
        const char* name;
        const char* shown;
    };
    const NameCase cases[] = {
        {"plain-name_1.2", "plain-name_1.2"},
        {"tab\tesc\x1b[2Jdel\x7f", "tab?esc?[2Jdel?"},
        // C1 controls as raw bytes (an 8-bit CSI), and in their UTF-8 form.
        {"b\x9b"
         "2Jc",
         "b?2Jc"},
        {"a\xc2\x80z\xc2\x9f", "a?z?"},
        {"caf\xc3\xa9 \xc2\xa0\xc2\xbf", "caf\xc3\xa9 \xc2\xa0\xc2\xbf"},
        // Bidirectional controls, one '?' each; their neighbours stay. (They are the input
        // under test, hence the lint exceptions.)
        {"x\xe2\x80\xaegnp.exe", "x?gnp.exe"},  // NOLINT(misc-misleading-bidirectional)
        {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xad",  // NOLINT(misc-misleading-bidirectional)
         "????"},
        {"\xe2\x80\x8f\xe2\x81\xaa", "\xe2\x80\x8f\xe2\x81\xaa"},
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
        // Malformed: one '?' per byte, stray continuations, a cut sequence, overlong forms,
        // a surrogate and a value past U+10FFFF.
        {"\x80\xbfx", "??x"},
        {"end\xe4\xb8", "end??"},
        {"\xc0\xaf\xe0\x80\xaf", "?????"},
        {"\xed\xa0\x80", "???"},
        {"\xf4\x90\x80\x80\xff", "?????"},
        {"", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(shown_name(c.name).data(), c.shown);
    }
}

}  // namespace
}  // namespace flowscribe::report
