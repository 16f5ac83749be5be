// Finding the host's other network namespaces through /proc: each process's namespace link
// names its inode, and its routing table's text (net/fib_trie) the addresses it owns.
#include "owner/kernel/namespace_watch.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "owner/proc/socket_owner.hpp"

namespace flowscribe::owner {
namespace {

// Room for one read of a routing table's text and for the longest line carried over to the next.
constexpr std::size_t FIB_TRIE_CHUNK_SIZE = 8192;
// Bounds the part of a line carried from one read to the next, and so also how far into the buffer
// the next read starts.
constexpr std::size_t FIB_TRIE_LINE_SIZE = 256;
// The first byte of every 127.x.x.x address, compared after conversion to host order.
constexpr std::uint32_t LOOPBACK_NET = 127;
constexpr std::string_view LEAF_MARK = "|-- ";
constexpr std::string_view HOST_ROUTE = "/32 host LOCAL";
constexpr std::string_view NET_LINK_PREFIX = "net:[";

// Lets a unique_ptr hold the directory stream, so that each return closes it.
struct DirectoryCloser {
    void operator()(DIR* directory) const {
        closedir(directory);
    }
};

// What a reading of a routing table's text holds between lines: the last leaf's address.
struct TrieReading {
    // In network byte order, as inet_pton writes it; meaningful only while `has_leaf` is true.
    std::uint32_t leaf{0};
    bool has_leaf{false};
    NamespaceAddresses owned{};
};

// Addresses past NAMESPACE_ADDRESSES are dropped silently, and `owns` then answers false for them.
// The search covers only the first `count` slots, since the zeros in the unused ones would
// otherwise match address 0.
void add_address(NamespaceAddresses& owned, std::uint32_t address) {
    const auto kept = std::span(owned.addresses).first(owned.count);
    if (owned.count < owned.addresses.size() && std::ranges::find(kept, address) == kept.end()) {
        owned.addresses[owned.count++] = address;
    }
}

// One line of the text, its indentation included.
void take_trie_line(TrieReading& reading, std::string_view line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        return;
    }
    line.remove_prefix(start);
    if (line.starts_with(LEAF_MARK)) {
        std::array<char, INET_ADDRSTRLEN> text{};
        const std::string_view address = line.substr(LEAF_MARK.size());
        // inet_pton needs a terminated string: an address shorter than the zero-filled array
        // leaves at least one zero after it. A longer or malformed one clears `has_leaf`, so that
        // the routes below it are not credited to the leaf before.
        reading.has_leaf = address.size() < text.size();
        if (reading.has_leaf) {
            address.copy(text.data(), address.size());
            reading.has_leaf = inet_pton(AF_INET, text.data(), &reading.leaf) == 1;
        }
        return;
    }
    if (line.starts_with(HOST_ROUTE) && reading.has_leaf &&
        (ntohl(reading.leaf) >> 24U) != LOOPBACK_NET) {
        add_address(reading.owned, reading.leaf);
    }
}

// The inode that `link` ("net:[N]") names, or 0.
std::uint32_t inode_of_link(std::string_view link) {
    // With both ends matched the link has at least six characters, so the length computed below
    // cannot wrap. For "net:[4026531840]" it is 16 - 5 - 1 = 10, just the digits.
    if (!link.starts_with(NET_LINK_PREFIX) || !link.ends_with(']')) {
        return 0;
    }
    std::uint64_t inode = 0;
    for (const char c :
         link.substr(NET_LINK_PREFIX.size(), link.size() - NET_LINK_PREFIX.size() - 1)) {
        // Tested before each multiplication, so the value is at most UINT32_MAX then and ten times
        // it plus a digit fits in 64 bits. The return below catches a last digit that takes it
        // past 32 bits.
        if (c < '0' || c > '9' || inode > UINT32_MAX) {
            return 0;
        }
        inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return inode <= UINT32_MAX ? static_cast<std::uint32_t>(inode) : 0;
}

// The network namespace inode of process `name` under `proc_root`, or 0.
std::uint32_t namespace_of(const char* proc_root, const char* name) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%s/ns/net", proc_root, name);
    // snprintf returns the length the whole path needs, so a value not below the array's size
    // means it was cut, and a cut path could name something else.
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return 0;
    }
    std::array<char, 64> link{};
    const ssize_t got = readlink(path.data(), link.data(), link.size());
    // readlink adds no terminator and cuts without saying so; a result that fills the array may be
    // cut and is refused.
    if (got <= 0 || static_cast<std::size_t>(got) >= link.size()) {
        return 0;
    }
    return inode_of_link(std::string_view(link.data(), static_cast<std::size_t>(got)));
}

bool owns(const NamespaceAddresses& owned, std::uint32_t address) {
    const auto kept = std::span(owned.addresses).first(owned.count);
    return std::ranges::find(kept, address) != kept.end();
}

// Opens `proc_root`/PID/ns/net; a negative value when it cannot.
int open_namespace(const char* proc_root, std::int32_t pid) {
    std::array<char, PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%d/ns/net", proc_root, pid);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return -1;
    }
    return open(path.data(), O_RDONLY | O_CLOEXEC);
}

// Closes the entry's link and fills its place with the last entry, so the order changes and
// position `at` then holds another namespace, or none if it was the last. The count must not be
// zero.
void stop_watching(NamespaceWatch& watch, std::size_t at) {
    close(watch.watched[at].link_fd);
    watch.watched[at] = watch.watched[watch.count - 1];
    watch.watched[--watch.count] = WatchedNamespace{};
}

// Lists in `watch.seen` each namespace of the processes under `proc_root` but `own_inode`,
// once, with the first process found in it; returns how many.
std::size_t list_namespaces(NamespaceWatch& watch, const char* proc_root, std::uint32_t own_inode) {
    const std::unique_ptr<DIR, DirectoryCloser> directory(opendir(proc_root));
    if (directory == nullptr) {
        return 0;
    }
    std::size_t found = 0;
    for (const dirent* entry = readdir(directory.get()); entry != nullptr;
         entry = readdir(directory.get())) {
        const char* name = entry->d_name;
        // Process directories are named by number, with no leading zero; the other entries of the
        // directory are passed over.
        if (name[0] < '1' || name[0] > '9') {
            continue;
        }
        const std::uint32_t inode = namespace_of(proc_root, name);
        const auto listed = std::span(watch.seen).first(found);
        // Inode 0 means the link could not be read, for instance because the process ended
        // meanwhile. Once `seen` is full, further namespaces are left out of this scan.
        if (inode == 0 || inode == own_inode || found == watch.seen.size() ||
            std::ranges::any_of(
                listed, [inode](const SeenNamespace& seen) { return seen.inode == inode; })) {
            continue;
        }
        watch.seen[found++] = {.inode = inode,
                               .pid = static_cast<std::int32_t>(std::strtol(name, nullptr, 10))};
    }
    return found;
}

}  // namespace

// Parses a text held whole in memory. A last line without a newline still counts: find then gives
// npos, which min turns into the text's size.
NamespaceAddresses local_addresses_in(std::span<const std::byte> fib_trie) {
    TrieReading reading;
    const std::string_view text(reinterpret_cast<const char*>(fib_trie.data()), fib_trie.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        take_trie_line(reading, text.substr(at, end - at));
        at = end + 1;
    }
    return reading.owned;
}

NamespaceAddresses namespace_addresses(const char* proc_root, std::int32_t pid) {
    std::array<char, PATH_SIZE> path{};
    const int length =
        std::snprintf(path.data(), path.size(), "%s/%d/net/fib_trie", proc_root, pid);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    // Read in chunks; a line cut by a chunk's end is carried to the next (a longer one, which
    // the table never has, is dropped).
    TrieReading reading;
    // At most FIB_TRIE_LINE_SIZE bytes are carried, so a full chunk read in behind them always
    // fits.
    std::array<char, FIB_TRIE_LINE_SIZE + FIB_TRIE_CHUNK_SIZE> buffer{};
    std::size_t carried = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer.data() + carried, FIB_TRIE_CHUNK_SIZE);
        if (got <= 0) {
            break;
        }
        const std::string_view text(buffer.data(), carried + static_cast<std::size_t>(got));
        std::size_t at = 0;
        for (std::size_t end = text.find('\n'); end != std::string_view::npos;
             end = text.find('\n', at)) {
            take_trie_line(reading, text.substr(at, end - at));
            at = end + 1;
        }
        // What follows the last newline. If 8192 bytes end with 20 bytes of an unfinished line,
        // `at` is 8172 and those 20 move to the front, where the next read continues them. The two
        // ranges may overlap, hence memmove.
        carried = text.size() - at;
        if (carried > FIB_TRIE_LINE_SIZE) {
            carried = 0;
        } else {
            std::memmove(buffer.data(), buffer.data() + at, carried);
        }
    }
    close(fd);
    return reading.owned;
}

// The order of the steps matters: addresses are read before anything compares them, vanished
// namespaces are dropped before new ones are added, which frees their room, and the shared marks
// come last so that they cover the namespaces just added.
void scan_namespaces(NamespaceWatch& watch, const char* proc_root, std::uint32_t own_inode,
                     std::uint32_t wanted_source, NamespaceAttach attach, void* context) {
    const std::size_t found = list_namespaces(watch, proc_root, own_inode);
    // Entries past `found` may be left from an earlier scan and must not be looked at.
    const auto seen = std::span(watch.seen).first(found);
    for (SeenNamespace& namespace_seen : seen) {
        namespace_seen.owned = namespace_addresses(proc_root, namespace_seen.pid);
    }
    // Those watched that no process holds any more are gone: their links go too.
    for (std::size_t at = 0; at < watch.count;) {
        const auto still = std::ranges::find(seen, watch.watched[at].inode, &SeenNamespace::inode);
        if (still == seen.end()) {
            // `at` stays where it is, because the last entry has just moved into this place and is
            // still to be checked.
            stop_watching(watch, at);
            continue;
        }
        // The process noted earlier may have ended while others keep the namespace, so the one
        // found in this scan replaces it.
        watch.watched[at].pid = still->pid;
        watch.watched[at].owned = still->owned;
        ++at;
    }
    for (const SeenNamespace& namespace_seen : seen) {
        // Taken anew each round, since an attachment below makes the watched part longer.
        const auto watched = std::span(watch.watched).first(watch.count);
        if (wanted_source == 0 || watch.count == watch.watched.size() ||
            !owns(namespace_seen.owned, wanted_source) ||
            std::ranges::find(watched, namespace_seen.inode, &WatchedNamespace::inode) !=
                watched.end()) {
            continue;
        }
        const int netns_fd = open_namespace(proc_root, namespace_seen.pid);
        if (netns_fd < 0) {
            continue;
        }
        const int link_fd = attach(netns_fd, context);
        // The namespace file is needed only during the call, so `attach` must not keep the
        // descriptor. The link it returns belongs to `watch` from here on, and stop_watching
        // closes it; after a failure nothing is recorded, and a later scan may try again.
        close(netns_fd);
        if (link_fd >= 0) {
            watch.watched[watch.count++] = {.inode = namespace_seen.inode,
                                            .pid = namespace_seen.pid,
                                            .link_fd = link_fd,
                                            .owned = namespace_seen.owned};
        }
    }
    // An address two namespaces own cannot tell whose a flow from it is.
    for (WatchedNamespace& watched : std::span(watch.watched).first(watch.count)) {
        // Worked out afresh in each scan, so an address becomes usable again once the other owner
        // is gone. The comparison is with every namespace seen, watched or not; the daemon's own
        // is not among them.
        watched.shared = 0;
        for (std::size_t index = 0; index < watched.owned.count; ++index) {
            const std::uint32_t address = watched.owned.addresses[index];
            if (std::ranges::any_of(seen, [&](const SeenNamespace& other) {
                    return other.inode != watched.inode && owns(other.owned, address);
                })) {
                // Bit N stands for address N: a shared third address sets 1 << 2, which is 4.
                // NAMESPACE_ADDRESSES is 16, so the 32 bits suffice.
                watched.shared |= 1U << index;
            }
        }
    }
}

// Answers from the last scan's marks without reading /proc. An inode that is not watched, or an
// address it was not seen to own, gives false.
bool owns_alone(const NamespaceWatch& watch, std::uint32_t inode, std::uint32_t address) {
    const auto watched = std::span(watch.watched).first(watch.count);
    const auto it = std::ranges::find(watched, inode, &WatchedNamespace::inode);
    if (it == watched.end()) {
        return false;
    }
    for (std::size_t index = 0; index < it->owned.count; ++index) {
        if (it->owned.addresses[index] == address) {
            // Each address is kept once, so the first match decides.
            return (it->shared & (1U << index)) == 0;
        }
    }
    return false;
}

void close_namespace_watch(NamespaceWatch& watch) {
    // Taking the last entry each time means no other entry has to move.
    while (watch.count > 0) {
        stop_watching(watch, watch.count - 1);
    }
    watch.scanned_ns = 0;
}

}  // namespace flowscribe::owner
