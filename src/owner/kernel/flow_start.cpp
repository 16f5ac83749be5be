// Loading the flow-start program through its generated skeleton, by the first of its ways in
// that the kernel takes, and draining its ring. The BPF library of Debian 12 knows no netfilter
// programs, so that type is set by hand and its link made with the bpf system call itself.
#include "owner/kernel/flow_start.hpp"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "diagnostics/say.hpp"
#include "flow_start.skel.h"
#include "owner/kernel/netfilter_program.h"

namespace flowscribe::owner {
namespace {

// Link attachment of netfilter programs (the kernel's uapi, newer than the headers here).
constexpr std::uint32_t ATTACH_NETFILTER = 45;
constexpr std::uint32_t NFPROTO_IPV4_FAMILY = 2;
constexpr std::uint32_t HOOK_LOCAL_OUT = 3;
constexpr std::uint32_t HOOK_POST_ROUTING = 4;
// Conntrack runs at -200 and destination NAT at -100: between them the original tuple is the
// one the NEW event carries. One program per priority and hook: each daemon takes a free one.
constexpr std::int32_t FIRST_PRIORITY = -199;
constexpr std::int32_t LAST_PRIORITY = -150;
// In another namespace, after its source NAT (100) and before conntrack's confirmation: the
// packet as the host will see it.
constexpr std::int32_t FIRST_LEAVING_PRIORITY = 200;
constexpr std::int32_t LAST_LEAVING_PRIORITY = 249;
// Room for what the warning of a failed load says of each way tried.
constexpr std::size_t TRIED_TEXT_SIZE = 512;

// BPF_LINK_CREATE's attributes for a netfilter link, as the kernel lays them out.
struct NetfilterLinkAttributes {
    std::uint32_t prog_fd{0};
    std::uint32_t target_fd{0};
    std::uint32_t attach_type{0};
    std::uint32_t flags{0};
    std::uint32_t family{0};
    std::uint32_t hook{0};
    std::int32_t priority{0};
    std::uint32_t netfilter_flags{0};
};
static_assert(sizeof(NetfilterLinkAttributes) <= sizeof(bpf_attr));
static_assert(offsetof(NetfilterLinkAttributes, family) == offsetof(bpf_attr, link_create) + 16);

int silence(enum libbpf_print_level /*level*/, const char* /*format*/, va_list /*args*/) {
    return 0;
}

// The inode of `proc_root`/self/ns/`name`, or 0.
std::uint32_t namespace_inode(const char* proc_root, const char* name) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/self/ns/%s", proc_root, name);
    struct stat info {};
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        stat(path.data(), &info) != 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(info.st_ino);
}

// Links `prog_fd` at `hook` of the calling thread's network namespace, at the first free priority
// from `first` to `last`; the link's descriptor, or a negative value with errno set.
int attach_netfilter(int prog_fd, std::uint32_t hook, std::int32_t first, std::int32_t last) {
    for (std::int32_t priority = first; priority <= last; ++priority) {
        bpf_attr attr{};
        NetfilterLinkAttributes link{.prog_fd = static_cast<std::uint32_t>(prog_fd),
                                     .attach_type = ATTACH_NETFILTER,
                                     .family = NFPROTO_IPV4_FAMILY,
                                     .hook = hook,
                                     .priority = priority};
        std::memcpy(&attr, &link, sizeof link);
        const auto fd = static_cast<int>(syscall(SYS_bpf, BPF_LINK_CREATE, &attr, sizeof attr));
        if (fd >= 0 || errno != EBUSY) {
            return fd;
        }
    }
    return -1;
}

// How much earlier than the batch's moment a record may be and still be taken: that moment is
// told from the scheduler's account of the daemon's own time, which can lag by up to a clock
// tick, and a flow's first packet is recorded a little before its event is queued. A record
// that no event will match is forgotten all the same, once a later record of its flow (every
// new flow's first packet makes one, owned or not) takes its place.
constexpr std::int64_t RECORD_TIME_SLACK_NS = 5'000'000;

bool from_kept_source(const KernelRecords& kernel, std::uint32_t source) {
    return kernel.sources.empty() ||
           std::ranges::find(kernel.sources, source) != kernel.sources.end();
}

// The ring's callback: one record, copied out of the ring's bytes.
int keep_record(void* context, void* data, std::size_t size) {
    auto& kernel = *static_cast<KernelRecords*>(context);
    FlowStart record{};
    if (size >= sizeof record) {
        std::memcpy(&record, data, sizeof record);
        if (record.protocol == 0 || record.sent_ns < kernel.sent_after_ns) {
            return 0;
        }
        // Another namespace's record names only a forwarded flow, from that namespace's own
        // address, which is checked when it is taken.
        if (record.netns != kernel.netns) {
            put_flow_record(kernel.other_records, record);
        } else if (from_kept_source(kernel, record.src_addr)) {
            put_flow_record(kernel.records, record);
        }
    }
    return 0;
}

// The ways in, best first: a netfilter program at LOCAL_OUT, where netfilter programs can be
// linked (from 6.4); else the confirmation of a new conntrack entry, by fentry, or by kprobe where
// tracing programs are not had.
enum class Way : std::uint8_t { NETFILTER, FENTRY, KPROBE };
constexpr std::array<Way, 3> WAYS{Way::NETFILTER, Way::FENTRY, Way::KPROBE};

const char* way_name(Way way) {
    switch (way) {
        case Way::NETFILTER:
            return "the netfilter hook";
        case Way::FENTRY:
            return "fentry at conntrack's confirmation";
        case Way::KPROBE:
            return "kprobe at conntrack's confirmation";
    }
    return "";
}

bpf_program* program_of(flow_start_bpf& program, Way way) {
    switch (way) {
        case Way::NETFILTER:
            return program.progs.record_flow_start;
        case Way::FENTRY:
            return program.progs.record_confirmed_flow;
        case Way::KPROBE:
            return program.progs.record_confirmed_flow_kprobe;
    }
    return nullptr;
}

// Opens, loads and attaches the program of `way` alone. Returns nullptr when it is attached;
// otherwise the step that failed, with its errno in `error` (the caller then closes what is
// left).
// With `other_namespaces`, the netfilter way loads the program for other namespaces too.
const char* take_way(KernelRecords& kernel, Way way, bool other_namespaces,
                     std::uint32_t pid_namespace, int& error) {
    kernel.program = flow_start_bpf__open();
    if (kernel.program == nullptr) {
        error = errno;
        return "opening the BPF program";
    }
    kernel.program->rodata->daemon_pidns_inum = pid_namespace;
    kernel.program->rodata->daemon_netns_inum = kernel.netns;
    for (const Way other : WAYS) {
        bpf_program__set_autoload(program_of(*kernel.program, other), other == way);
    }
    bpf_program* program = program_of(*kernel.program, way);
    bpf_program* leaving = kernel.program->progs.record_namespace_flow_start;
    const bool with_leaving = way == Way::NETFILTER && other_namespaces;
    bpf_program__set_autoload(leaving, with_leaving);
    if (way == Way::NETFILTER) {
        set_netfilter_program(program);
    }
    if (with_leaving) {
        set_netfilter_program(leaving);
    }
    if (const int failed = flow_start_bpf__load(kernel.program); failed != 0) {
        error = -failed;
        return "loading the BPF program";
    }
    if (way == Way::NETFILTER) {
        kernel.link_fd = attach_netfilter(bpf_program__fd(program), HOOK_LOCAL_OUT, FIRST_PRIORITY,
                                          LAST_PRIORITY);
        if (kernel.link_fd < 0) {
            error = errno;
            return "attaching it";
        }
    } else {
        kernel.link = bpf_program__attach(program);
        if (kernel.link == nullptr) {
            error = errno;
            return "attaching it";
        }
    }
    kernel.attached = true;  // from here on closing detaches it
    kernel.namespace_program = with_leaving;
    return nullptr;
}

// Attaches the program for other namespaces in the namespace of `netns_fd`: the link binds to
// the namespace of the thread that makes it, so the daemon steps in and back. Returns the link,
// or -1 (and never stays in the other namespace: where it cannot come back, it stops taking
// other namespaces' records).
int attach_in_namespace(int netns_fd, void* context) {
    auto& kernel = *static_cast<KernelRecords*>(context);
    if (setns(netns_fd, CLONE_NEWNET) != 0) {
        return -1;
    }
    const int link =
        attach_netfilter(bpf_program__fd(kernel.program->progs.record_namespace_flow_start),
                         HOOK_POST_ROUTING, FIRST_LEAVING_PRIORITY, LAST_LEAVING_PRIORITY);
    if (setns(kernel.own_netns_fd, CLONE_NEWNET) != 0) {
        if (link >= 0) {
            close(link);
        }
        kernel.namespace_program = false;
        return -1;
    }
    return link;
}

// Copies `record`'s process into `owner`.
void name_owner(const FlowStart& record, SocketOwner& owner) {
    owner.pid = static_cast<std::int32_t>(record.pid);
    owner.name = {};
    // The first line of the name, as the process's comm file gives it.
    const std::string_view name(record.comm, strnlen(record.comm, sizeof record.comm));
    const std::string_view line = name.substr(0, name.find('\n'));
    line.copy(owner.name.data(), line.size());
}

void clear_records(FlowRecords& records) {
    if (records.written != 0) {
        records.records.fill(FlowStart{});
        records.index.fill(RecordEntry{});
        records.written = 0;
        records.aged = 0;
    }
}

// Appends "`way`: `step`: `error`" to the account of the ways tried, `tried`, at `length`.
void tell_tried(std::array<char, TRIED_TEXT_SIZE>& tried, std::size_t& length, const char* way,
                const char* step, int error) {
    if (length >= tried.size()) {
        return;
    }
    const int written = std::snprintf(tried.data() + length, tried.size() - length, "%s%s%s%s: %s",
                                      length == 0 ? "" : "; ", way, *way != 0 ? ": " : "", step,
                                      std::strerror(error));
    length = written < 0 ? tried.size() : length + static_cast<std::size_t>(written);
}

// The one way out of a load that failed: nothing is left loaded, and the daemon says once what
// it tried and why that failed (`tried`). Owners are then looked up after the fact alone, and
// nothing is lost but the owners those lookups miss. Returns false.
bool not_loaded(KernelRecords& kernel, const char* tried) {
    close_kernel_records(kernel);
    diagnostics::say(diagnostics::Priority::WARNING,
                     "Warning: no owner records from the kernel (%s); owners are looked up in "
                     "/proc instead.",
                     tried);
    return false;
}

}  // namespace

bool load_kernel_records(KernelRecords& kernel, const char* proc_root) {
    close_kernel_records(kernel);
    // Records of an earlier load: none of them is an answer now.
    clear_records(kernel.records);
    clear_records(kernel.other_records);
    libbpf_set_print(silence);
    std::array<char, TRIED_TEXT_SIZE> tried{};
    std::size_t length = 0;
    kernel.netns = namespace_inode(proc_root, "net");
    const std::uint32_t pid_namespace = namespace_inode(proc_root, "pid");
    if (kernel.netns == 0 || pid_namespace == 0) {
        tell_tried(tried, length, "", "reading the daemon's namespaces",
                   errno != 0 ? errno : ENOENT);
        return not_loaded(kernel, tried.data());
    }
    for (const Way way : WAYS) {
        int error = 0;
        // The program for other namespaces is the newest code the verifier sees: where it is
        // refused, the daemon's own namespace is still recorded without it.
        if (way == Way::NETFILTER && take_way(kernel, way, true, pid_namespace, error) == nullptr) {
            break;
        }
        close_kernel_records(kernel);
        const char* failed = take_way(kernel, way, false, pid_namespace, error);
        if (failed == nullptr) {
            break;
        }
        tell_tried(tried, length, way_name(way), failed, error);
        close_kernel_records(kernel);
    }
    if (!kernel.attached) {
        return not_loaded(kernel, tried.data());
    }
    kernel.ring = ring_buffer__new(bpf_map__fd(kernel.program->maps.flow_starts), keep_record,
                                   &kernel, nullptr);
    if (kernel.ring == nullptr) {
        tell_tried(tried, length, "", "setting up its ring buffer", errno);
        return not_loaded(kernel, tried.data());
    }
    if (kernel.namespace_program) {
        std::array<char, PATH_SIZE> path{};
        const int written = std::snprintf(path.data(), path.size(), "%s/self/ns/net", proc_root);
        const int own = written < 0 || static_cast<std::size_t>(written) >= path.size()
                            ? -1
                            : open(path.data(), O_RDONLY | O_CLOEXEC);
        kernel.namespace_program = own >= 0;
        kernel.own_netns_open = own >= 0;
        kernel.own_netns_fd = own;
    }
    kernel.loaded = true;
    return true;
}

void keep_records_from(KernelRecords& kernel, std::span<const std::uint32_t> sources) {
    kernel.sources = sources;
}

void drain_kernel_records(KernelRecords& kernel, std::int64_t flows_after_ns) {
    if (kernel.ring == nullptr) {
        return;
    }
    kernel.sent_after_ns = static_cast<std::uint64_t>(
        std::max<std::int64_t>(flows_after_ns - RECORD_TIME_SLACK_NS, 0));
    forget_records_sent_before(kernel.records, kernel.sent_after_ns);
    forget_records_sent_before(kernel.other_records, kernel.sent_after_ns);
    ring_buffer__consume(kernel.ring);
}

bool take_kernel_owner(KernelRecords& kernel, const FlowKey& key, SocketOwner& owner) {
    FlowStart record{};
    if (!kernel.loaded || !take_flow_record(kernel.records, key, record) || record.pid == 0 ||
        record.netns != kernel.netns || record.sent_ns < kernel.sent_after_ns) {
        return false;
    }
    name_owner(record, owner);
    return true;
}

void watch_namespaces_owning(KernelRecords& kernel, const char* proc_root, std::uint32_t source,
                             std::int64_t now_ns) {
    NamespaceWatch& watch = kernel.namespaces;
    if (!kernel.loaded || !kernel.namespace_program ||
        (watch.scanned_ns != 0 && now_ns - watch.scanned_ns < NAMESPACE_SCAN_INTERVAL_NS)) {
        return;
    }
    watch.scanned_ns = now_ns;
    scan_namespaces(watch, proc_root, kernel.netns, source, attach_in_namespace, &kernel);
}

bool take_namespace_owner(KernelRecords& kernel, const FlowKey& key, SocketOwner& owner) {
    FlowKey unzoned = key;
    unzoned.zone = 0;
    FlowStart record{};
    if (!kernel.loaded || !take_flow_record(kernel.other_records, unzoned, record) ||
        record.pid == 0 || record.netns == kernel.netns || record.sent_ns < kernel.sent_after_ns ||
        !owns_alone(kernel.namespaces, record.netns, key.src_addr)) {
        return false;
    }
    name_owner(record, owner);
    return true;
}

void close_kernel_records(KernelRecords& kernel) {
    if (kernel.ring != nullptr) {
        ring_buffer__free(kernel.ring);
    }
    if (kernel.link != nullptr) {
        bpf_link__destroy(kernel.link);
    } else if (kernel.attached) {
        close(kernel.link_fd);
    }
    if (kernel.program != nullptr) {
        flow_start_bpf__destroy(kernel.program);
    }
    close_namespace_watch(kernel.namespaces);
    if (kernel.own_netns_open) {
        close(kernel.own_netns_fd);
    }
    kernel.own_netns_open = false;
    kernel.namespace_program = false;
    kernel.own_netns_fd = 0;
    kernel.ring = nullptr;
    kernel.link = nullptr;
    kernel.program = nullptr;
    kernel.attached = false;
    kernel.loaded = false;
}

}  // namespace flowscribe::owner
