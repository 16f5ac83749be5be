// The attribution step: which endpoints of an event are looked up, and the suffix it yields.
#include "owner/attribution.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "netlink/wire.hpp"
#include "owner/socket_owner.hpp"
#include "owner/table_read.hpp"

namespace flowscribe::owner {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point, or 0
// when the bytes there are not one: a stray continuation byte, a lead byte without its
// continuations, an overlong form, a surrogate or a value past U+10FFFF.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80;  // the range the second byte must lie in
    unsigned high = 0xbf;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0fU;
        low = lead == 0xe0 ? 0xa0 : low;    // overlong below U+0800
        high = lead == 0xed ? 0x9f : high;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07U;
        low = lead == 0xf0 ? 0x90 : low;    // overlong below U+10000
        high = lead == 0xf4 ? 0x8f : high;  // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80) {
            return 0;
        }
        code_point = code_point << 6U | (byte(i) & 0x3fU);
    }
    return length;
}

// Whether a code point may reach a terminal or a reader as it is: not a C0 or C1 control, not
// DEL, and not one of the bidirectional controls that make text read in another order.
bool printable(char32_t code_point) {
    const bool control = code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
    const bool bidi = (code_point >= 0x202a && code_point <= 0x202e) ||
                      (code_point >= 0x2066 && code_point <= 0x2069);
    return !control && !bidi;
}

}  // namespace

std::array<char, COMMAND_NAME_SIZE> shown_name(const char* name) {
    // Any local user chooses a command name, and it reaches root's terminal and every reader of
    // the log. A code point that is not printable becomes one '?', each byte of a malformed
    // sequence one '?'; the rest, printable UTF-8, stays as it is. Never longer than the name.
    std::array<char, COMMAND_NAME_SIZE> shown{};
    const std::string_view text(name, strnlen(name, COMMAND_NAME_SIZE - 1));
    std::size_t out = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text.substr(at), code_point);
        if (length == 0 || !printable(code_point)) {
            shown[out++] = '?';
            at += length == 0 ? 1 : length;
            continue;
        }
        text.copy(shown.data() + out, length, at);
        out += length;
        at += length;
    }
    return shown;
}

namespace {

// The flow's own socket as the kernel's exact lookup gives it, when that is the answer; false
// when the table has to answer instead.
bool exact_socket(const char* proc_root, std::uint8_t protocol, const FlowEnds& ends, Reach reach,
                  FlowSocket& socket) {
    const DiagReply reply = query_flow_socket(protocol, ends);
    if (reply.status != DiagStatus::FOUND) {
        return false;
    }
    socket.inode = reply.socket.inode;
    socket.from_kernel = true;
    if (protocol == netlink::PROTO_TCP) {
        return exact_answer_holds(protocol, ends, reply.socket) ||
               (allows_costly_steps(reach) && awaits_accept(ends, reply.socket) &&
                wait_for_accept(ends, reach.costly_until_ns, socket.inode));
    }
    if (!exact_answer_holds(protocol, ends, reply.socket)) {
        return false;
    }
    // A UDP port that other sockets may share: which of them sent is for the table to say. The
    // holder the index remembers is checked by the same question, which saves reading its link.
    // (pidfd_open refuses a thread's id, so a thread given a holder's number is never taken
    // for it.)
    const auto sharing_of_holder = [&] {
        return udp_port_sharing(holder_pidfd(proc_root, socket.holder), socket.holder.fd,
                                socket.inode);
    };
    PortSharing sharing = PortSharing::UNKNOWN;
    if (remembered_holder(proc_root, socket.inode, socket.holder)) {
        sharing = sharing_of_holder();
        if (sharing != PortSharing::UNKNOWN) {
            note_holder(socket.holder);
        }
    }
    if (sharing == PortSharing::UNKNOWN &&
        find_socket_holder(proc_root, socket.inode, reach, socket.holder)) {
        sharing = sharing_of_holder();
    }
    socket.held = sharing == PortSharing::UNSHARED;
    return socket.held;
}

// The owner of the endpoint whose local end is `ends`, found as `lookup` says.
int find_endpoint_owner(SocketLookup lookup, Reach reach, const char* proc_root,
                        std::uint8_t protocol, const FlowEnds& ends, SocketOwner& owner) {
    if (lookup == SocketLookup::EXACT_THEN_TABLE) {
        return find_flow_socket_owner(proc_root, protocol, ends, reach, owner);
    }
    return find_socket_owner(proc_root, protocol, ends.local_addr, ends.local_port, owner);
}

}  // namespace

int find_socket_owner(const char* proc_root, std::uint8_t protocol, std::uint32_t address,
                      std::uint16_t port, SocketOwner& owner) {
    std::uint64_t inode = 0;
    if (!find_socket_inode(proc_root, protocol, address, port, inode) || inode == 0) {
        return 0;
    }
    return find_process_by_socket_inode_indexed(proc_root, inode, owner);
}

bool find_flow_socket(const char* proc_root, std::uint8_t protocol, const FlowEnds& ends,
                      Reach reach, FlowSocket& socket) {
    FlowSocket exact;
    if (ends.local_addr != 0 && exact_socket(proc_root, protocol, ends, reach, exact)) {
        socket = exact;
        return true;
    }
    FlowSocket table;
    if (!allows_costly_steps(reach) ||
        !find_socket_inode_until(proc_root, protocol, ends.local_addr, ends.local_port,
                                 reach.costly_until_ns, table.inode)) {
        return false;
    }
    socket = table;
    return true;
}

int find_flow_socket_owner(const char* proc_root, std::uint8_t protocol, const FlowEnds& ends,
                           Reach reach, SocketOwner& owner) {
    FlowSocket socket;
    if (!find_flow_socket(proc_root, protocol, ends, reach, socket) || socket.inode == 0 ||
        (!socket.held && !find_socket_holder(proc_root, socket.inode, reach, socket.holder))) {
        return 0;
    }
    name_holder(proc_root, socket.holder, owner);
    return 1;
}

bool wants_owner(const TrackedFlow& flow, bool src_is_local, bool dst_is_local) {
    const bool tcp_or_udp =
        flow.protocol == netlink::PROTO_TCP || flow.protocol == netlink::PROTO_UDP;
    return tcp_or_udp && flow.is_new && flow.has_ports && (src_is_local || dst_is_local);
}

void attribute_flow(SocketLookup lookup, Reach reach, const char* proc_root,
                    const TrackedFlow& flow, bool src_is_local, bool dst_is_local,
                    std::span<char> suffix) {
    SocketOwner owner{};
    int found = 0;
    if (src_is_local) {
        const FlowEnds ends{.local_addr = flow.src_addr,
                            .local_port = flow.src_port,
                            .remote_addr = flow.dst_addr,
                            .remote_port = flow.dst_port};
        found = find_endpoint_owner(lookup, reach, proc_root, flow.protocol, ends, owner);
    }
    if (found == 0 && dst_is_local) {
        const FlowEnds ends{.local_addr = flow.dst_addr,
                            .local_port = flow.dst_port,
                            .remote_addr = flow.src_addr,
                            .remote_port = flow.src_port};
        found = find_endpoint_owner(lookup, reach, proc_root, flow.protocol, ends, owner);
    }
    if (found == 1 && !suffix.empty()) {
        const std::array<char, COMMAND_NAME_SIZE> name = shown_name(owner.name.data());
        std::snprintf(suffix.data(), suffix.size(), " [app:%s pid:%d]", name.data(), owner.pid);
    }
}

void attribute_event_using(SocketLookup lookup, Reach reach, const char* proc_root,
                           const TrackedFlow& flow, bool src_is_local, bool dst_is_local,
                           std::span<char> suffix) {
    if (wants_owner(flow, src_is_local, dst_is_local)) {
        attribute_flow(lookup, reach, proc_root, flow, src_is_local, dst_is_local, suffix);
    }
}

void attribute_event_under(const char* proc_root, const TrackedFlow& flow, bool src_is_local,
                           bool dst_is_local, std::span<char> suffix) {
    attribute_event_using(SocketLookup::TABLE, Reach::FULL, proc_root, flow, src_is_local,
                          dst_is_local, suffix);
}

void attribute_event(const TrackedFlow& flow, bool src_is_local, bool dst_is_local,
                     std::span<char> suffix) {
    attribute_event_using(SocketLookup::EXACT_THEN_TABLE, Reach::FULL, PROC_ROOT, flow,
                          src_is_local, dst_is_local, suffix);
}

}  // namespace flowscribe::owner
