// The plain socket owner lookup: one stream and one directory stream per step, full paths.
#include "plain_lookup.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "conntrack/wire.hpp"
#include "netlink/wire.hpp"

namespace flowscribe::bench {
namespace {

using File = std::unique_ptr<FILE, decltype(&fclose)>;

constexpr std::size_t PATH_SIZE = 4352;
// One less than PATH_SIZE: the longest path snprintf can store in full, since the last byte is for
// the terminating null.
constexpr int LINK_PATH_MAX_LENGTH = 4351;
constexpr int LINE_SIZE = 512;
// The longest target that matters, "socket:[" with 20 digits and "]", is 29 characters, so a
// longer target may be cut without losing a match.
constexpr std::size_t LINK_TARGET_SIZE = 64;

// Stores the pid and the first line of the process's comm file into `owner`.
void plain_read_command_name(const char* proc_root, long pid, owner::SocketOwner& owner) {
    // The pid is set before the comm file is opened, so a process whose name cannot be read is
    // still reported, with an empty name.
    owner.pid = static_cast<std::int32_t>(pid);
    std::array<char, PATH_SIZE> comm_path{};
    std::snprintf(comm_path.data(), comm_path.size(), "%s/%ld/comm", proc_root, pid);
    owner.name[0] = '\0';
    const File comm(std::fopen(comm_path.data(), "r"), &fclose);
    if (comm == nullptr) {
        return;
    }
    if (std::fgets(owner.name.data(), static_cast<int>(owner.name.size()), comm.get()) != nullptr) {
        const std::size_t length = std::strlen(owner.name.data());
        // The comm file ends its name with a newline. The length test keeps the index from
        // wrapping below zero on an empty string.
        if (length > 0 && owner.name[length - 1] == '\n') {
            owner.name[length - 1] = '\0';
        }
    }
}

// Whether one of process `pid`'s descriptors names the socket; fills `owner` when it does.
bool plain_scan_process(const char* proc_root, long pid, std::uint64_t inode,
                        owner::SocketOwner& owner) {
    std::array<char, PATH_SIZE> fd_dir_path{};
    std::snprintf(fd_dir_path.data(), fd_dir_path.size(), "%s/%ld/fd", proc_root, pid);
    DIR* fds = opendir(fd_dir_path.data());
    // A process that has ended, or whose descriptors may not be read, counts as not holding the
    // socket, and the caller goes on to the next one.
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    std::array<char, PATH_SIZE> link_path{};
    std::array<char, LINK_TARGET_SIZE> target{};
    for (const dirent* entry = readdir(fds); entry != nullptr && !found; entry = readdir(fds)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int length = std::snprintf(link_path.data(), link_path.size(), "%s/%ld/fd/%s",
                                         proc_root, pid, entry->d_name);
        // snprintf returns the length the whole path needs, so a value above 4351 means the path
        // was cut and could name another descriptor.
        if (length < 0 || length > LINK_PATH_MAX_LENGTH) {
            continue;
        }
        // readlink writes no terminating null, so one byte is kept back for the one added below.
        // It fails when the descriptor was closed after readdir listed it; that entry is skipped.
        const ssize_t count = readlink(link_path.data(), target.data(), target.size() - 1);
        if (count <= 0) {
            continue;
        }
        target[static_cast<std::size_t>(count)] = '\0';
        unsigned long parsed = 0;
        // "socket:[4242]" converts one number, 4242. A target such as "pipe:[4242]" differs from
        // the format at its first letter and converts none, so its number is never compared.
        if (std::sscanf(target.data(), "socket:[%lu]", &parsed) == 1 && parsed == inode) {
            plain_read_command_name(proc_root, pid, owner);
            found = true;
        }
    }
    closedir(fds);
    return found;
}

// The kernel's answer for `ends`, as a plain program asks for it; false when there is none.
bool plain_query_socket(std::uint8_t protocol, const owner::FlowEnds& ends,
                        owner::DiagSocket& found) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return false;
    }
    // The header and body lie back to back and go out as one netlink message, which is why
    // nlmsg_len is the size of the whole struct.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up a single socket, so one recv is enough for the
    // answer.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    const bool tcp = protocol == netlink::PROTO_TCP;
    request.body.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    request.body.idiag_states = ~0U;
    // The UDP lookup takes the source as the remote end.
    request.body.id.idiag_sport = htons(tcp ? ends.local_port : ends.remote_port);
    // For a UDP flow with local port 53 and remote port 9, sport is 9 and dport is 53; for TCP it
    // is the reverse. Ports are swapped to network order here, while addresses are already held in
    // it.
    request.body.id.idiag_dport = htons(tcp ? ends.remote_port : ends.local_port);
    request.body.id.idiag_src[0] = tcp ? ends.local_addr : ends.remote_addr;
    request.body.id.idiag_dst[0] = tcp ? ends.remote_addr : ends.local_addr;
    // The no-cookie value in both halves makes the kernel match on addresses and ports alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) std::array<char, 2048> reply{};
    bool ok = send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
    // recv is skipped after a failed send, because no answer would come and the call would block.
    const ssize_t count = ok ? recv(fd, reply.data(), reply.size(), 0) : -1;
    close(fd);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
    // The length is compared as a signed value so that a count of -1 fails the test. The type is
    // tested too, because a refusal comes back as an error message with another body.
    ok = count >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
         header->nlmsg_type == SOCK_DIAG_BY_FAMILY;
    if (!ok) {
        return false;
    }
    const auto* body = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    found.state = body->idiag_state;
    // The reply describes the socket itself, so its source is the local end for both protocols,
    // unlike in the UDP request.
    found.ends.local_addr = body->id.idiag_src[0];
    found.ends.local_port = ntohs(body->id.idiag_sport);
    found.ends.remote_addr = body->id.idiag_dst[0];
    found.ends.remote_port = ntohs(body->id.idiag_dport);
    found.inode = body->idiag_inode;
    return true;
}

}  // namespace

bool plain_find_flow_socket_inode(const char* proc_root, std::uint8_t protocol,
                                  const owner::FlowEnds& ends, std::uint64_t& inode) {
    owner::DiagSocket found;
    // The order matters: `found` holds an answer only once the query succeeds. A flow with no
    // local address goes straight to the table.
    if (ends.local_addr != 0 && plain_query_socket(protocol, ends, found) &&
        owner::exact_answer_holds(protocol, ends, found)) {
        inode = found.inode;
        return true;
    }
    // The table is searched by the local end alone, so it may give a socket connected to a
    // different remote end than the flow's.
    return plain_find_socket_inode(proc_root, protocol, ends.local_addr, ends.local_port, inode);
}

bool plain_find_socket_inode(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                             std::uint16_t port, std::uint64_t& inode) {
    std::array<char, PATH_SIZE> path{};
    std::snprintf(path.data(), path.size(), "%s/net/%s", proc_root,
                  protocol == netlink::PROTO_TCP ? "tcp" : "udp");
    const File table(std::fopen(path.data(), "r"), &fclose);
    if (table == nullptr) {
        return false;
    }
    std::array<char, 16> key{};
    std::snprintf(key.data(), key.size(), "%08X", static_cast<unsigned>(address));
    std::array<char, LINE_SIZE> line{};
    bool matched = false;
    // The first line holds the column titles and is read only to be passed over.
    if (std::fgets(line.data(), LINE_SIZE, table.get()) != nullptr) {
        while (!matched && std::fgets(line.data(), LINE_SIZE, table.get()) != nullptr) {
            int slot = 0;
            std::array<char, 32> local{};
            std::array<char, 32> remote{};
            unsigned local_port = 0;
            unsigned remote_port = 0;
            unsigned state = 0;
            unsigned transmit_queue = 0;
            unsigned receive_queue = 0;
            unsigned timer = 0;
            unsigned timer_expiry = 0;
            unsigned retransmits = 0;
            unsigned timeout = 0;
            unsigned long uid = 0;
            unsigned long row_inode = 0;
            const int fields = std::sscanf(
                line.data(), "%d: %31[0-9A-Fa-f]:%x %31[0-9A-Fa-f]:%x %x %x:%x %x:%x %x %lu %u %lu",
                &slot, local.data(), &local_port, remote.data(), &remote_port, &state,
                &transmit_queue, &receive_queue, &timer, &timer_expiry, &retransmits, &uid,
                &timeout, &row_inode);
            // All 14 fields must convert, or the inode could be left at zero from a short row.
            // Ports are parsed as hexadecimal, so "1F90" equals port 8080. `inode` is written only
            // on a match.
            if (fields == 14 && local_port == port && strcasecmp(local.data(), key.data()) == 0) {
                inode = row_inode;
                matched = true;
            }
        }
    }
    return matched;
}

int plain_find_process_by_socket_inode(const char* proc_root, std::uint64_t inode,
                                       owner::SocketOwner& owner) {
    DIR* proc = opendir(proc_root);
    if (proc == nullptr) {
        return 0;
    }
    int found = 0;
    for (const dirent* entry = readdir(proc); entry != nullptr && found == 0;
         entry = readdir(proc)) {
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) == 0) {
            continue;
        }
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        // The first holder ends the scan, so a socket shared by several processes is credited to
        // the one listed first.
        if (pid > 0 && plain_scan_process(proc_root, pid, inode, owner)) {
            found = 1;
        }
    }
    closedir(proc);
    return found;
}

int plain_find_socket_owner(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                            std::uint16_t port, owner::SocketOwner& owner) {
    std::uint64_t inode = 0;
    // A row can carry inode 0 when no process holds its socket any more, as in TIME_WAIT; stopping
    // here saves a scan of every process.
    if (!plain_find_socket_inode(proc_root, protocol, address, port, inode) || inode == 0) {
        return 0;
    }
    return plain_find_process_by_socket_inode(proc_root, inode, owner);
}

}  // namespace flowscribe::bench
