// The kernel's records of who starts each flow: the BPF program (flow_start.bpf.c) loaded and
// attached to the daemon's own network namespace, and its ring drained into the flow records
// (flow_records.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "owner/kernel/flow_records.hpp"
#include "owner/proc/socket_owner.hpp"

struct bpf_link;
struct flow_start_bpf;
struct ring_buffer;

namespace flowscribe::owner {

// The loaded program and what the daemon keeps of it. All zero is not loaded.
struct KernelRecords {
    bool loaded{false};
    bool attached{false};
    flow_start_bpf* program{nullptr};
    int link_fd{0};           // the netfilter program's link
    bpf_link* link{nullptr};  // the tracing program's
    ring_buffer* ring{nullptr};
    std::uint32_t netns{0};  // of the daemon, which the records must name
    // The host's addresses (network byte order), the caller's: a record whose source is none
    // of them is dropped as it is drained. None: every record is kept.
    std::span<const std::uint32_t> sources;
    // Records of packets sent before this (boot-time clock) are older than any event still
    // to come could be: never taken, and forgotten as the ring is drained.
    std::uint64_t sent_after_ns{0};
    FlowRecords records{};
};

// Loads the program for the daemon's pid and network namespaces (their inodes read under
// `proc_root`) by the first way in that the kernel takes: at the LOCAL_OUT hook of the daemon's
// network namespace just after conntrack (at the first free priority of a few, so that several
// daemons can share a namespace), else by fentry, else by kprobe at the confirmation of a new
// conntrack entry; and sets up its ring. True when loaded. On failure nothing is left loaded, and
// it says on standard error, once, each way it tried, the step that failed and why (the BPF
// library's own messages are silenced), at warning priority.
bool load_kernel_records(KernelRecords& kernel, const char* proc_root);

// Keeps from now on only the records of flows from one of `sources` (the host's addresses):
// only a flow with a local source is ever asked for, and a packet sent from this host with
// another source (traffic routed back through it, say) would otherwise fill the records with
// ones never asked for. `sources` must stay valid while records are drained.
void keep_records_from(KernelRecords& kernel, std::span<const std::uint32_t> sources);

// Starts a batch of events, all of which came after `flows_after_ns` on the boot-time clock (the
// event queue was seen empty then): from now on a record of a packet sent before that moment is
// not taken, and those kept are forgotten; then moves every record the ring holds into the
// flow records. Does nothing when not loaded.
void drain_kernel_records(KernelRecords& kernel, std::int64_t flows_after_ns);

// The process that started flow `key`, from its record, taken out: true with its pid and
// command name (its first line, as the comm file shows it) in `owner`. False, leaving `owner` as it
// is, when there is no record, it is older than the batch's events could be, or it names a
// process the daemon's pid namespace does not see or another network namespace.
[[nodiscard]] bool take_kernel_owner(KernelRecords& kernel, const FlowKey& key, SocketOwner& owner);

// Detaches and unloads the program; the records kept are no longer taken (a new load drops them).
void close_kernel_records(KernelRecords& kernel);

}  // namespace flowscribe::owner
