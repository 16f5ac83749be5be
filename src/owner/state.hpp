// Everything the owner lookups keep from one event to the next, in one record: the proc root
// they read, the kernel's records of who started each flow, the kernel lookup's socket, the
// holder search and the batch's reads of the socket tables.
#pragma once

#include "owner/diag/exact_lookup.hpp"
#include "owner/diag/socket_dump.hpp"
#include "owner/kernel/flow_start.hpp"
#include "owner/proc/holder_search.hpp"
#include "owner/table/table_snapshot.hpp"

namespace flowscribe::owner {

// A few MiB, resident only where written: kept in static storage (or on the heap in tests),
// never on the stack, and never copied. All zero is a record not yet opened (open_owner_state),
// so that static storage holds it without taking room in the program's file. All of it serves
// `proc_root`, which must stay valid as long as the record is used; the kernel lookup always
// asks the live kernel, so a fixture tree is used with flows the kernel has no socket for.
struct OwnerState {
    const char* proc_root{nullptr};
    std::int64_t flow_after_boottime_ns{0};  // the batch's flows started after this
    std::int64_t budget_scale{0};  // how many times the lookups' budgets stretch; 0 is once
    KernelRecords kernel{};
    LookupSocket lookup{};
    HolderSearch search{};
    TableSnapshot tables{};
    SocketDump end_dump{};       // the sockets of one local port, asked of the kernel
    std::uint32_t end_dumps{0};  // how many events of this batch end_dump has served
};

}  // namespace flowscribe::owner
