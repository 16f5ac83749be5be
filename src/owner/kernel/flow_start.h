/* The record of a flow's start that the kernel side writes and the daemon reads: both include
 * this header, so every field has a fixed width and the layout has no padding of the
 * compiler's choosing. */
#ifndef FLOWSCRIBE_OWNER_FLOW_START_H
#define FLOWSCRIBE_OWNER_FLOW_START_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

enum { FLOW_START_COMM_SIZE = 16 };

/* A new flow: the original tuple and the zone of its conntrack entry, as the NEW event will carry
 * them, when its first packet was sent, and the process whose own system call (connect,
 * sendmsg) sent it, if one did. */
struct FlowStart {
    __u32 src_addr; /* network byte order */
    __u32 dst_addr;
    __u16 src_port; /* network byte order */
    __u16 dst_port;
    __u8 protocol;
    __u8 reserved;
    __u16 zone;  /* the conntrack zone's id; 0: the default zone */
    __u32 pid;   /* the thread group's id in the daemon's pid namespace; 0: not seen there, or
                    sent by no process's own system call (start_ns and comm then 0) */
    __u32 netns; /* the inode of the network namespace the flow started in */
    __u64 start_ns; /* the thread-group leader's start, on the kernel's boot-time clock */
    char comm[FLOW_START_COMM_SIZE]; /* the thread-group leader's command name */
    __u64 sent_ns; /* when the flow's first packet was sent, on the boot-time clock */
};

#endif
