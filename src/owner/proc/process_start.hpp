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

// Whether it may have: its tick had begun by `boottime_ns`.
bool may_have_started_by(std::uint64_t ticks, std::int64_t boottime_ns);

// The time the process whose directory under a proc root is `dir_fd` has spent on a CPU and
// ready to run waiting for one, from its schedstat file, in nanoseconds: it is at least that
// old. False when the file cannot be read (the process has ended, say).
[[nodiscard]] bool read_process_busy(int dir_fd, std::int64_t& busy_ns);

// The moment on the boot-time clock by which a process that had been busy `busy_ns`
// (read_process_busy) when the clock read `read_at_ns`, just after, had surely started. The
// scheduler's clock and the boot-time clock run a little apart: the bound leaves room for it.
// 0 when the busy time proves nothing.
std::int64_t started_before(std::int64_t busy_ns, std::int64_t read_at_ns);

}  // namespace flowscribe::owner
