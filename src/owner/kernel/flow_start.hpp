// The kernel's records of who starts each flow: the BPF program (flow_start.bpf.c) loaded and
// attached to the daemon's own network namespace, and its ring drained into the flow records
// (flow_records.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "owner/kernel/flow_records.hpp"
#include "owner/kernel/namespace_watch.hpp"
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
    // The program for other namespaces (a container's), loaded beside the netfilter one where
    // the kernel takes it; the daemon's own namespace, to come back to after attaching it in
    // another; the namespaces it is attached in, and their records, by tuple alone (zone 0).
    bool namespace_program{false};
    bool own_netns_open{false};
    int own_netns_fd{0};
    NamespaceWatch namespaces{};
    FlowRecords other_records{};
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

// Looks for the other network namespaces of this host under `proc_root` (at most once every
// NAMESPACE_SCAN_INTERVAL_NS of the monotonic clock, `now_ns`) and takes the records of those
// that own `source`, the source of a forwarded flow that no record named: from then on their
// processes' flows are recorded. Does nothing where the program for other namespaces is not
// loaded.
void watch_namespaces_owning(KernelRecords& kernel, const char* proc_root, std::uint32_t source,
                             std::int64_t now_ns);

// How often at most the namespaces are looked for.
inline constexpr std::int64_t NAMESPACE_SCAN_INTERVAL_NS = 1'000'000'000;

// The process of another namespace of this host that started forwarded flow `key` (its zone,
// the host's, is not the namespace's and plays no part), from its record, taken out: true with
// its pid and command name in `owner` only when the record's namespace owns the flow's source
// address and no other namespace seen does. False, leaving `owner` as it is, otherwise.
[[nodiscard]] bool take_namespace_owner(KernelRecords& kernel, const FlowKey& key,
                                        SocketOwner& owner);

// Detaches and unloads the program; the records kept are no longer taken (a new load drops them).
void close_kernel_records(KernelRecords& kernel);

}  // namespace flowscribe::owner
