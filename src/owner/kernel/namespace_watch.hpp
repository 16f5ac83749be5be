// The other network namespaces of this host whose flows the host forwards (a container's,
// behind a veth and a bridge): which of them the kernel's records are taken in, and which
// addresses each one owns, so that a record from one of them names only a flow from its own
// address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace flowscribe::owner {

// Namespaces watched at once, addresses kept of each, and namespaces told apart in one scan.
inline constexpr std::size_t MAX_WATCHED_NAMESPACES = 64;
inline constexpr std::size_t NAMESPACE_ADDRESSES = 16;
inline constexpr std::size_t MAX_SCANNED_NAMESPACES = 1024;

// The IPv4 addresses a namespace owns (network byte order), as its routing table's local
// routes give them.
struct NamespaceAddresses {
    std::array<std::uint32_t, NAMESPACE_ADDRESSES> addresses{};
    std::uint8_t count{0};
};

// A namespace the records are taken in: its inode, a process in it, the link of the program
// attached there, its addresses, and which of them another namespace owns too (bit N for
// address N), which name no flow: the two cannot be told apart.
struct WatchedNamespace {
    std::uint32_t inode{0};
    std::int32_t pid{0};
    int link_fd{0};
    NamespaceAddresses owned{};
    std::uint32_t shared{0};
};

// A namespace seen in a scan: its inode, a process in it, and its addresses.
struct SeenNamespace {
    std::uint32_t inode{0};
    std::int32_t pid{0};
    NamespaceAddresses owned{};
};

// The watched namespaces and the scan's room. All zero is none watched.
struct NamespaceWatch {
    std::array<WatchedNamespace, MAX_WATCHED_NAMESPACES> watched{};
    std::size_t count{0};
    std::int64_t scanned_ns{0};  // monotonic; 0: never
    std::array<SeenNamespace, MAX_SCANNED_NAMESPACES> seen{};
};

// Attaches the records' program in the namespace that `netns_fd` (an open namespace file)
// names; returns the link's descriptor, or a negative value when it cannot.
using NamespaceAttach = int (*)(int netns_fd, void* context);

// The addresses that `fib_trie` (the text of a namespace's /proc/net/fib_trie) gives as local
// host routes ("/32 host LOCAL" under a leaf), loopback's left out, each once, at most
// NAMESPACE_ADDRESSES. Text that is not of that form adds nothing.
NamespaceAddresses local_addresses_in(std::span<const std::byte> fib_trie);

// The addresses of the namespace of process `pid`, read from `proc_root`/PID/net/fib_trie; none
// when it cannot be read.
NamespaceAddresses namespace_addresses(const char* proc_root, std::int32_t pid);

// Finds the network namespaces of the processes under `proc_root` other than `own_inode`, with
// their addresses: keeps those watched up to date (and stops watching, closing its link, one no
// process holds any more), and starts watching, through `attach` with `context`, each one that
// owns `wanted_source` (0: none) while there is room. Marks as shared each watched address that
// another namespace seen owns too. Costs a link read per process and a table read per namespace.
void scan_namespaces(NamespaceWatch& watch, const char* proc_root, std::uint32_t own_inode,
                     std::uint32_t wanted_source, NamespaceAttach attach, void* context);

// Whether watched namespace `inode` owns `address`, and no other namespace seen in the last
// scan does.
bool owns_alone(const NamespaceWatch& watch, std::uint32_t inode, std::uint32_t address);

// Stops watching every namespace, closing the links; the record can be used again.
void close_namespace_watch(NamespaceWatch& watch);

}  // namespace flowscribe::owner
