/* The kernel side of the owner records: for the first packet of every new flow of the daemon's
 * network namespace, the process whose system call sends it, or that none does (a timer's, a
 * kernel socket's, an io_uring worker's packet). Three ways in, one record, of which the daemon
 * loads the first the kernel takes: a netfilter program at the LOCAL_OUT hook just after
 * conntrack (its entry NEW and not yet confirmed: the confirmation after this hook makes the
 * NEW event), which every packet passes; and, where netfilter programs cannot be linked
 * (before 6.4), the same at the confirmation of a new entry itself, by fentry or else by
 * kprobe, which runs once a flow. Each records and does nothing else: every packet goes on,
 * and one that starts no flow costs the netfilter program two loads and at most one read.
 * Where netfilter programs can be linked, a fourth records the flows of the host's other
 * namespaces (containers') as they leave them, for the forwarded flows the host sees. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "flow_start.h"

char LICENSE[] SEC("license") = "GPL";

/* Set by the daemon before loading: the inodes of its pid and network namespaces. */
const volatile __u32 daemon_pidns_inum = 0;
const volatile __u32 daemon_netns_inum = 0;

/* Pid namespaces nest at most this deep below the first; deeper ones are not looked at. */
#define PIDNS_LEVELS 32

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4 << 20);
} flow_starts SEC(".maps");

#define NF_ACCEPT 1
#define CT_INFO_MASK 7UL
#define PF_IO_WORKER 0x00000010
#define PF_KTHREAD 0x00200000
#define ENOSYS 38
/* The kernel stack of a task, and where its saved user registers lie at the top of it. */
#define TASK_STACK_SIZE 16384

/* Whether the program runs in a process's own system call: not a kernel thread nor an io_uring
 * worker (whose work was queued, not sent by the process itself), on the task's stack
 * (interrupts and softirqs run on stacks of their own), and, where the registers saved at the
 * top of that stack can be read, entered by a system call that has not returned yet. A packet
 * sent from a timer (a SYN sent again) runs with whatever task is current, and is not that
 * task's. */
static __always_inline int in_system_call(struct task_struct *task)
{
    volatile __u64 marker = 0;
    __u64 stack = (__u64)(unsigned long)task->stack;
    __u64 here = (__u64)(unsigned long)&marker;

    if (task->flags & (PF_KTHREAD | PF_IO_WORKER))
        return 0;
    /* Two comparisons rather than `here - stack`: older verifiers refuse arithmetic between
     * the frame pointer and a register whose value they cannot bound. */
    if (here < stack || here >= stack + TASK_STACK_SIZE)
        return 0;
#if defined(__TARGET_ARCH_x86)
    {
        struct pt_regs regs = {};

        bpf_probe_read_kernel(&regs, sizeof(regs),
                              (void *)(stack + TASK_STACK_SIZE - sizeof(struct pt_regs)));
        return (long)regs.orig_ax >= 0 && (long)regs.ax == -ENOSYS;
    }
#else
    return 1;
#endif
}

/* The thread group's id as the daemon's pid namespace sees it, or 0 when it is not seen there:
 * the number of the level whose namespace is the daemon's. */
static __always_inline __u32 pid_in_daemon_namespace(struct task_struct *leader)
{
    struct pid *pid = leader->thread_pid;
    __u32 deepest;

    if (!pid)
        return 0;
    deepest = pid->level;
    for (__u32 level = 0; level < PIDNS_LEVELS; level++) {
        struct upid seen = {};

        if (level > deepest)
            break;
        bpf_probe_read_kernel(&seen, sizeof(seen),
                              (void *)pid + bpf_core_field_offset(struct pid, numbers) +
                                  level * sizeof(struct upid));
        if (seen.ns && BPF_CORE_READ(seen.ns, ns.inum) == daemon_pidns_inum)
            return seen.nr;
    }
    return 0;
}

/* Whether the packet is sent from a socket of a process: one the kernel made for itself (a
 * tunnel's, whose packet carries another socket's, a kernel client's) or none at all is not. */
static __always_inline int from_process_socket(struct bpf_nf_ctx *ctx)
{
    struct sock *sk = ctx->state->sk;

    return sk && sk == ctx->skb->sk && !BPF_CORE_READ_BITFIELD(sk, sk_kern_sock);
}

/* The conntrack zone of entry `ct`, 0 where the kernel has no zones. */
static __always_inline __u16 zone_of(struct nf_conn *ct)
{
    if (!bpf_core_field_exists(ct->zone))
        return 0;
    return BPF_CORE_READ(ct, zone.id);
}

/* Fills `start`, the record of a new flow with original tuple `tuple` in conntrack zone `zone`
 * and network namespace `netns`, its first packet sent at `sent_ns`, naming the current process
 * when `owned`. */
static __always_inline void fill_record(struct FlowStart *start,
                                        const struct nf_conntrack_tuple *tuple, __u16 zone,
                                        __u32 netns, __u64 sent_ns, struct task_struct *task,
                                        int owned)
{
    struct task_struct *leader;

    start->src_addr = tuple->src.u3.ip;
    start->dst_addr = tuple->dst.u3.ip;
    start->src_port = tuple->src.u.all;
    start->dst_port = tuple->dst.u.all;
    start->protocol = tuple->dst.protonum;
    start->reserved = 0;
    start->zone = zone;
    start->netns = netns;
    start->sent_ns = sent_ns;
    if (owned) {
        leader = task->group_leader;
        start->pid = pid_in_daemon_namespace(leader);
        start->start_ns = leader->start_boottime;
        /* The kernel keeps a command name ended by its NUL. */
        bpf_probe_read_kernel(start->comm, sizeof(start->comm), leader->comm);
    } else {
        start->pid = 0;
        start->start_ns = 0;
        __builtin_memset(start->comm, 0, sizeof(start->comm));
    }
}

/* Writes the record of new flow `ct` (its original tuple `tuple`, in network namespace
 * `netns`), naming the current process when `owned`. A new flow that no process's own system
 * call sends still makes a record, with no process: it takes the place of any earlier record of
 * the same tuple (a flow whose first packet was dropped after it was recorded, and so made no
 * event), which would name the wrong program. */
static __always_inline void record_new_flow(struct nf_conn *ct,
                                            const struct nf_conntrack_tuple *tuple, __u32 netns,
                                            struct task_struct *task, int owned)
{
    struct FlowStart *start = bpf_ringbuf_reserve(&flow_starts, sizeof(*start), 0);

    if (!start)
        return;
    fill_record(start, tuple, zone_of(ct), netns, bpf_ktime_get_boot_ns(), task, owned);
    /* The daemon drains the ring before each batch of events and never waits on it: a
     * wake-up would cost the sender an interrupt for nothing. */
    bpf_ringbuf_submit(start, BPF_RB_NO_WAKEUP);
}

SEC("netfilter")
int record_flow_start(struct bpf_nf_ctx *ctx)
{
    /* Every packet passes here, so those that start no flow leave after plain loads: the
     * hook's socket buffer is the kernel's own, read directly, and only a packet whose entry
     * is still NEW costs a read of the entry. */
    unsigned long nfct = ctx->skb->_nfct;
    struct nf_conn *ct = (struct nf_conn *)(nfct & ~CT_INFO_MASK);
    struct nf_conntrack_tuple tuple;
    struct task_struct *task;

    if ((nfct & CT_INFO_MASK) != IP_CT_NEW || !ct ||
        (BPF_CORE_READ(ct, status) & (1UL << IPS_CONFIRMED_BIT)))
        return NF_ACCEPT;
    /* One read for the whole original tuple, whose layout has not changed in many years. */
    bpf_probe_read_kernel(&tuple, sizeof(tuple), &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple);
    if (tuple.dst.protonum != IPPROTO_TCP && tuple.dst.protonum != IPPROTO_UDP)
        return NF_ACCEPT;
    task = bpf_get_current_task_btf();
    record_new_flow(ct, &tuple, ctx->state->net->ns.inum, task,
                    in_system_call(task) && from_process_socket(ctx));
    return NF_ACCEPT;
}

/* How long after a UDP flow's recorded first send a send of the same tuple from the same
 * namespace is taken for the same flow: the connection tracker keeps an entry for tens of
 * seconds after its last packet, so one record a second at most costs little and misses only a
 * flow whose entry ended and began again within that second. */
#define UDP_RECORD_AGAIN_NS 1000000000ULL

/* A UDP flow as another namespace sends it: the namespace and the four ends. */
struct NamespaceSend {
    __u32 netns;
    __u32 src_addr;
    __u32 dst_addr;
    __u16 src_port;
    __u16 dst_port;
};

/* When each UDP flow of the watched namespaces was last recorded; the least recently used are
 * dropped, whose next send is recorded again. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct NamespaceSend);
    __type(value, __u64);
} udp_recorded SEC(".maps");

#define TCP_FLAGS_OFFSET 13
#define TCP_SYN 0x02
#define TCP_ACK 0x10
#define IP_HEADER_SIZE 20

/* Whether the UDP send of `send` starts a flow as far as this namespace knows: its tuple not
 * recorded in the last UDP_RECORD_AGAIN_NS; if so, it is marked recorded at `now`. */
static __always_inline int first_udp_send(const struct NamespaceSend *send, __u64 now)
{
    __u64 *recorded = bpf_map_lookup_elem(&udp_recorded, send);

    if (recorded && now - *recorded < UDP_RECORD_AGAIN_NS)
        return 0;
    bpf_map_update_elem(&udp_recorded, send, &now, BPF_ANY);
    return 1;
}

/* A netfilter program for the POSTROUTING hook of a namespace other than the daemon's (a
 * container's), which often tracks no connections: the packet as it leaves the namespace, all
 * of its own address translation done, is what the host's conntrack sees as the original tuple
 * of a forwarded flow. It reads the packet's own headers; only a TCP SYN and a UDP flow's first
 * send are recorded, with the namespace's inode and zone 0. */
SEC("netfilter")
int record_namespace_flow_start(struct bpf_nf_ctx *ctx)
{
    struct sk_buff *skb = ctx->skb;
    unsigned char *ip = skb->head + skb->network_header;
    struct nf_conntrack_tuple tuple = {};
    struct NamespaceSend send = {};
    /* The IP header without options and the transport header's first bytes, in one read
     * (past a short packet's end it reads the buffer's room, never used); a header with
     * options costs a second read of the transport bytes. */
    unsigned char header[IP_HEADER_SIZE + TCP_FLAGS_OFFSET + 1];
    unsigned char *transport = header + IP_HEADER_SIZE;
    struct FlowStart *start;
    struct task_struct *task;
    __u32 netns;
    __u64 now;

    if (bpf_probe_read_kernel(header, sizeof(header), ip) != 0)
        return NF_ACCEPT;
    /* Version 4 only; a fragment after the first carries no ports. */
    if ((header[0] >> 4) != 4 || (header[9] != IPPROTO_TCP && header[9] != IPPROTO_UDP) ||
        (((header[6] & 0x1f) | header[7]) != 0))
        return NF_ACCEPT;
    if ((header[0] & 0x0f) != IP_HEADER_SIZE / 4 &&
        bpf_probe_read_kernel(transport, TCP_FLAGS_OFFSET + 1, ip + (header[0] & 0x0f) * 4) != 0)
        return NF_ACCEPT;
    if (header[9] == IPPROTO_TCP &&
        (transport[TCP_FLAGS_OFFSET] & (TCP_SYN | TCP_ACK)) != TCP_SYN)
        return NF_ACCEPT;
    netns = ctx->state->net->ns.inum;
    now = bpf_ktime_get_boot_ns();
    __builtin_memcpy(&send.src_addr, header + 12, 4);
    __builtin_memcpy(&send.dst_addr, header + 16, 4);
    __builtin_memcpy(&send.src_port, transport, 2);
    __builtin_memcpy(&send.dst_port, transport + 2, 2);
    if (header[9] == IPPROTO_UDP) {
        send.netns = netns;
        if (!first_udp_send(&send, now))
            return NF_ACCEPT;
    }
    tuple.src.u3.ip = send.src_addr;
    tuple.dst.u3.ip = send.dst_addr;
    tuple.src.u.all = send.src_port;
    tuple.dst.u.all = send.dst_port;
    tuple.dst.protonum = header[9];
    task = bpf_get_current_task_btf();
    start = bpf_ringbuf_reserve(&flow_starts, sizeof(*start), 0);
    if (!start)
        return NF_ACCEPT;
    fill_record(start, &tuple, 0, netns, now, task, in_system_call(task) && from_process_socket(ctx));
    bpf_ringbuf_submit(start, BPF_RB_NO_WAKEUP);
    return NF_ACCEPT;
}

/* Whether `sk`, the socket that owns a packet at its entry's confirmation, is a process's and
 * sent it: a socket the kernel made for itself is not, and one whose own protocol and port are
 * not the tuple's (a tunnel's outer packet keeps the inner one's socket) did not send it. */
static __always_inline int socket_sends_tuple(struct sock *sk,
                                              const struct nf_conntrack_tuple *tuple)
{
    if (!sk || BPF_CORE_READ_BITFIELD_PROBED(sk, sk_kern_sock))
        return 0;
    return BPF_CORE_READ(sk, sk_protocol) == tuple->dst.protonum &&
           BPF_CORE_READ((struct inet_sock *)sk, inet_sport) == tuple->src.u.all;
}

/* The confirmation of a new conntrack entry, which comes once a flow, at POSTROUTING for a local
 * flow's first packet (and at INPUT for one from elsewhere, which no process here sends). */
static __always_inline void confirmed_flow(struct sk_buff *skb)
{
    unsigned long nfct = BPF_CORE_READ(skb, _nfct);
    struct nf_conn *ct = (struct nf_conn *)(nfct & ~CT_INFO_MASK);
    struct nf_conntrack_tuple tuple;
    struct task_struct *task;
    __u32 netns;

    if ((nfct & CT_INFO_MASK) != IP_CT_NEW || !ct)
        return;
    bpf_probe_read_kernel(&tuple, sizeof(tuple), &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple);
    if (tuple.dst.protonum != IPPROTO_TCP && tuple.dst.protonum != IPPROTO_UDP)
        return;
    /* It runs for every namespace: only the daemon's flows are its to record. */
    netns = BPF_CORE_READ(ct, ct_net.net, ns.inum);
    if (netns != daemon_netns_inum)
        return;
    task = bpf_get_current_task_btf();
    record_new_flow(ct, &tuple, netns, task,
                    in_system_call(task) && socket_sends_tuple(BPF_CORE_READ(skb, sk), &tuple));
}

SEC("fentry/__nf_conntrack_confirm")
int BPF_PROG(record_confirmed_flow, struct sk_buff *skb)
{
    confirmed_flow(skb);
    return 0;
}

SEC("kprobe/__nf_conntrack_confirm")
int BPF_KPROBE(record_confirmed_flow_kprobe, struct sk_buff *skb)
{
    confirmed_flow(skb);
    return 0;
}
