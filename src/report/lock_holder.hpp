// Who holds the lock on a file: the kernel's table of file locks, read as text.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace flowscribe::report {

// The process id that `proc_root`/locks gives for an flock(2) lock held (not waited for) on
// the file of device `device` and inode `inode`, or -1 when no row names one or the table
// cannot be read. A row reads "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF": the holder's
// pid, then the device's major and minor in hexadecimal and the inode in decimal; a waiter's
// row has "->" before its kind and is passed over.
pid_t lock_holder(const char* proc_root, dev_t device, std::uint64_t inode);

}  // namespace flowscribe::report
