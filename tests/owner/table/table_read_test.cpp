// The row parser against sscanf with the row format, over odd and fuzzed rows.
#include "owner/table/table_read.hpp"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sscanf_row.hpp"

namespace flowscribe::owner {
namespace {

using test_support::sentinel_row;

// The C string handed on ends at the first NUL byte, while the parser under test receives the
// whole line with its length. Rows with a NUL inside therefore check that the parser stops there
// too.
int sscanf_row(const std::string& line, SocketRow& row) {
    return test_support::sscanf_row(line.c_str(), row);
}

// Both results start from the same sentinel values, so a field that only one side writes shows up
// as a difference. This matters for rows that break off early, where the fields behind the break
// must stay untouched.
void expect_same_as_sscanf(const std::string& line) {
    SCOPED_TRACE(testing::PrintToString(line));
    SocketRow expected = sentinel_row();
    SocketRow parsed = sentinel_row();
    // A differing return value leaves only this helper and skips the field checks; the caller
    // carries on unless it looks for the failure itself.
    ASSERT_EQ(parse_socket_row(line, parsed), sscanf_row(line, expected));
    EXPECT_EQ(parsed.slot, expected.slot);
    EXPECT_EQ(parsed.local_address, expected.local_address);
    EXPECT_EQ(parsed.local_port, expected.local_port);
    EXPECT_EQ(parsed.remote_address, expected.remote_address);
    EXPECT_EQ(parsed.remote_port, expected.remote_port);
    EXPECT_EQ(parsed.state, expected.state);
    EXPECT_EQ(parsed.transmit_queue, expected.transmit_queue);
    EXPECT_EQ(parsed.receive_queue, expected.receive_queue);
    EXPECT_EQ(parsed.timer, expected.timer);
    EXPECT_EQ(parsed.timer_expiry, expected.timer_expiry);
    EXPECT_EQ(parsed.retransmits, expected.retransmits);
    EXPECT_EQ(parsed.uid, expected.uid);
    EXPECT_EQ(parsed.timeout, expected.timeout);
    EXPECT_EQ(parsed.inode, expected.inode);
}

// Well-formed rows, checked as they stand and also used as the starting points of the fuzzed rows.
// In the first, local port 0CEA is hexadecimal for 3306, while inode 31337 is decimal.
std::vector<std::string> kernel_rows() {
    return {
        "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 "
        "31337 1 0000000000000000 100 0 0 10 0\n",
        "  12: 0A01A8C0:D431 22D8B85D:01BB 01 00000000:00000000 02:0000062E 00000000  1000        "
        "0 "
        "4242424 2 0000000000000000 20 4 30 10 -1\n",
        " 255: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
        "0 "
        "18021 2 0000000000000000 0\n",
    };
}

TEST(SocketRowParse, OddRowsMatchSscanf) {
    // No expected results are listed, since sscanf supplies them. Several rows sit on a limit:
    // inode 18446744073709551615 is the largest 64-bit value and the next row is one above it, and
    // addresses come with 31 and 32 digits. The explicit lengths 52 and 48 keep the bytes after an
    // embedded NUL, which a plain literal would lose. The literals are split after \xa0 because a
    // hex escape would swallow the digits that follow.
    const std::vector<std::string> rows = {
        "",
        "   \n",
        "+",
        "-",
        "1",
        "1:",
        "1: ",
        "1: 0100007F",
        "1: 0100007F:",
        "1: 0100007F:0050",
        "1 : 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        ":0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "1:0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "1:\t\v\f\r\n0100007F:\n0050\t00000000:\r0000 0A\f0:0 0:0 0 0 0 5",
        "1: 0100007F :0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "1: 0100007F: 0050 00000000: 0000 0A 0: 0 0: 0 0 0 0 5",
        "+1: 0100007F:+50 00000000:-1 +0A -0:+0 -0:-0 +0 -1 +2 -3",
        "-1: 0x0100007F:0x50 00000000:0X0 0x 0x:0x 0X:0x0 0 0 0 5",
        "1: 0100007F:0x 00000000:0xg 0A 0:0 0:0 0 0 0 5",
        "1: 0100007F:0xg",
        "1: 0100007F:- 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 0x5",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 -5",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 99999999999999999999999",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 18446744073709551615",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 18446744073709551616",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 -18446744073709551615",
        "1: 0100007F:1FFFFFFFF 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "1: 0100007F:-FFFFFFB0 00000000:0000 0A 0:0 0:0 0 0 99999999999 5",
        "4294967297: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "-9223372036854775809: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "1: 0123456789abcdefABCDEF012345678:0050 0:0 0 0:0 0:0 0 0 0 5",
        "1: 0123456789abcdefABCDEF0123456789:0050 0:0 0 0:0 0:0 0 0 0 5",
        "1: 0100007F:0050 0123456789abcdefABCDEF012345678:0 0 0:0 0:0 0 0 0 5",
        "1: 0100007F:0050 0123456789abcdefABCDEF0123456789:0 0 0:0 0:0 0 0 0 5",
        "1: 0100007G:0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5 trailing text",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5:7",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0",
        "1: 0100007F:0050 00000000:0000 0A 0 0:0 0 0 0 5",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0 0 0 0 5",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0x 0 5",
        "1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 + 5",
        std::string("1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5\0 9", 52),
        std::string("1: 0100\0007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5", 48),
        std::string("1:\xa0") + "0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5",
        std::string("1: 0100007F:0050\xa0") + "00000000:0000 0A 0:0 0:0 0 0 0 5",
        "\xff",
    };
    for (const std::string& row : kernel_rows()) {
        expect_same_as_sscanf(row);
    }
    for (const std::string& row : rows) {
        expect_same_as_sscanf(row);
    }
}

// Kernel rows with bytes replaced, inserted, removed or repeated, drawn from an alphabet of
// the characters the format treats specially, with a fixed seed.
TEST(SocketRowParse, FuzzedRowsMatchSscanf) {
    static constexpr char ALPHABET_TEXT[] = "0123456789aAfFgGxX+-: \t\n\v\f\r\0\xa0\xff";
    // The size is given because the alphabet contains a NUL, at which a view built from the bare
    // pointer would end. Subtracting 1 drops only the literal's own terminator.
    constexpr std::string_view ALPHABET{ALPHABET_TEXT, sizeof ALPHABET_TEXT - 1};
    const std::vector<std::string> rows = kernel_rows();
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed gives the same rows every run
    std::mt19937 random(20240613U);
    // Returns an index from 0 to count - 1. The count must not be 0, or the subtraction wraps
    // round to the largest size. The generator is captured by reference so that each draw advances
    // it.
    auto pick = [&random](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    for (int i = 0; i < 20000; ++i) {
        std::string row = rows[pick(rows.size())];
        const std::size_t edits = 1 + pick(4);
        // An erase can empty a short row, and then there is no position left to pick.
        for (std::size_t e = 0; e < edits && !row.empty(); ++e) {
            const std::size_t at = pick(row.size());
            switch (pick(5)) {
                case 0:
                    row[at] = ALPHABET[pick(ALPHABET.size())];
                    break;
                case 1:
                    row.insert(at, 1, ALPHABET[pick(ALPHABET.size())]);
                    break;
                case 2:
                    // Removes one to three characters, or fewer when the row ends first.
                    row.erase(at, 1 + pick(3));
                    break;
                case 3:
                    // Runs of up to 40 equal characters give overlong addresses and overflowing
                    // numbers, or wide gaps when the blank is drawn.
                    row.insert(at, std::string(1 + pick(40), "0F9 "[pick(4)]));
                    break;
                default:
                    // Repeats up to 11 characters in place: with two taken at index 3, "1: 01"
                    // becomes "1: 0101". A length of 0 leaves the row as it was.
                    row.insert(at, row.substr(at, pick(12)));
                    break;
            }
        }
        expect_same_as_sscanf(row);
        // Stops at the first row that differs, as the helper's failures don't end this loop and
        // thousands more rows could follow.
        if (HasFatalFailure() || HasNonfatalFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace flowscribe::owner
