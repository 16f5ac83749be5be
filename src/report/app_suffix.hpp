// The suffix of a line that names the flow's local process: " [app:NAME pid:PID]".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::report {

// A command name is at most 63 bytes and its terminator.
inline constexpr std::size_t SHOWN_NAME_SIZE = 64;

// `name` (a command name of at most 63 bytes, terminated) as the suffix shows it: each C0 or C1
// control, DEL and bidirectional control as one '?', each byte of malformed UTF-8 as one '?',
// printable UTF-8 as it is. The result is terminated and never longer than `name`.
std::array<char, SHOWN_NAME_SIZE> shown_name(const char* name);

// Writes " [app:NAME pid:PID]" into `suffix`, the name as shown_name shows it and the pid in
// signed decimal, cut to fit and terminated (nothing for an empty `suffix`).
void format_app_suffix(const char* name, std::int32_t pid, std::span<char> suffix);

}  // namespace flowscribe::report
