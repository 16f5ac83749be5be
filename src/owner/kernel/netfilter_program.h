/* Telling the BPF library that a program is a netfilter program. */
#ifndef FLOWSCRIBE_OWNER_NETFILTER_PROGRAM_H
#define FLOWSCRIBE_OWNER_NETFILTER_PROGRAM_H

struct bpf_program;

#ifdef __cplusplus
extern "C" {
#endif

/* Sets `program`'s type to the netfilter program's and its expected attachment to netfilter
 * links, which the library of Debian 12 has no names for. In C, where an enum takes any value
 * of its type; C++ allows only those the enum's names span. */
void set_netfilter_program(struct bpf_program *program);

#ifdef __cplusplus
}
#endif

#endif
