// The one way a message reaches the operator: a line on standard error, with its priority in
// front (sd-daemon's "<N>") when standard error is the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::diagnostics {

// Syslog priorities, as the journal reads them from a line's "<N>" prefix.
enum class Priority : std::uint8_t {
    ERROR = 3,    // something the daemon needed failed: it ends, or the record misses a part
    WARNING = 4,  // the daemon records, but less than it could, or the host keeps events away
    INFO = 6,     // what the daemon is and does: its version at start, its counters
};

// Room for one message, prefixes included; a longer one is cut.
inline constexpr std::size_t MESSAGE_SIZE = 1024;

// Writes `count` bytes of `data` to `fd`, going on after a partial write or an interruption.
// Returns how many bytes were written before a failure stopped it (all of them on success),
// leaving errno as the failure set it (ENOSPC for a device that takes nothing).
std::size_t write_fully(int fd, const char* data, std::size_t count);

// Decides whether standard error is the journal's stream: `journal_stream` is the value of
// JOURNAL_STREAM ("DEVICE:INODE", both decimal, as systemd sets it; null when unset), compared
// with the device and inode of descriptor 2. Call it once at start, before any message; until
// then, and when the value is null or malformed, messages are plain text.
void find_journal(const char* journal_stream);

// Whether find_journal found standard error to be the journal.
bool stderr_is_journal();

// Puts `text` (one or more lines, without a final newline) into `out` as it is written to
// standard error: each line ended by a newline and, when `journal_prefix` is true, begun with
// `priority` as "<N>". Returns the bytes written; a text that does not fit is cut at a line's
// end or within it, but always ends with a newline.
std::size_t frame_message(std::span<char> out, Priority priority, bool journal_prefix,
                          std::span<const char> text);

// Writes the message that `format` and its arguments make (printf's rules; no final newline)
// to standard error in one write, framed as frame_message frames it.
[[gnu::format(printf, 2, 3)]] void say(Priority priority, const char* format, ...);

// Says "`what`: the system's text for `error`", the perror form, with `priority`.
void say_failure(Priority priority, const char* what, int error);

}  // namespace flowscribe::diagnostics
