// When a process started, as its stat file under a proc root gives it.
#pragma once

#include <cstdint>

namespace flowscribe::owner {

// The start time of process `pid` under `proc_root`: field 22 of `proc_root`/`pid`/stat, in
// clock ticks since boot (on the boot-time clock). True with it in `ticks`; false, leaving it as
// it is, when the file cannot be read or the field is not there.
[[nodiscard]] bool read_process_start(const char* proc_root, std::int32_t pid,
                                      std::uint64_t& ticks);

// Whether a process that started at `ticks` (read_process_start) had started by `boottime_ns`
// on the boot-time clock, however late within its tick it started.
bool started_by(std::uint64_t ticks, std::int64_t boottime_ns);

}  // namespace flowscribe::owner
