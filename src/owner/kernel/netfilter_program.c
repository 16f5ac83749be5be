/* Netfilter programs by number: the kernel's uapi gives them type 32 and attachment 45, both
 * past the names of the headers here. */
#include "owner/kernel/netfilter_program.h"

#include <bpf/libbpf.h>

enum { PROG_TYPE_NETFILTER = 32, ATTACH_NETFILTER = 45 };

void set_netfilter_program(struct bpf_program *program)
{
    bpf_program__set_type(program, (enum bpf_prog_type)PROG_TYPE_NETFILTER);
    bpf_program__set_expected_attach_type(program, (enum bpf_attach_type)ATTACH_NETFILTER);
}
