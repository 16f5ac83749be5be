// The attribution step: which endpoints of an event are looked up, and the suffix it yields.
#include "owner/attribution.hpp"

#include <array>
#include <cstddef>
#include <cstdio>

#include "conntrack/wire.hpp"
#include "owner/socket_owner.hpp"
#include "owner/socket_table.hpp"

namespace flowscribe::owner {
namespace {

// Any local user chooses a command name; control bytes in it would reach root's terminal and
// the log, so they are shown as '?', as ps does. Other bytes, non-ASCII ones too, stay.
std::array<char, COMMAND_NAME_SIZE> shown_name(const SocketOwner& owner) {
    std::array<char, COMMAND_NAME_SIZE> shown{};
    for (std::size_t i = 0; i + 1 < shown.size() && owner.name[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(owner.name[i]);
        shown[i] = byte < 0x20 || byte == 0x7f ? '?' : owner.name[i];
    }
    return shown;
}

// The owner of the endpoint whose local end is `ends`, found as `lookup` says.
int find_endpoint_owner(SocketLookup lookup, const char* proc_root, std::uint8_t protocol,
                        const FlowEnds& ends, SocketOwner& owner) {
    if (lookup == SocketLookup::EXACT_THEN_TABLE) {
        return find_flow_socket_owner(proc_root, protocol, ends, owner);
    }
    return find_socket_owner(proc_root, protocol, ends.local_addr, ends.local_port, owner);
}

}  // namespace

bool wants_owner(const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local) {
    const bool tcp_or_udp =
        event.protocol == conntrack::PROTO_TCP || event.protocol == conntrack::PROTO_UDP;
    return tcp_or_udp && event.kind == conntrack::EventKind::NEW && event.has_ports &&
           (src_is_local || dst_is_local);
}

void attribute_event_using(SocketLookup lookup, const char* proc_root,
                           const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local,
                           std::span<char> suffix) {
    if (!wants_owner(event, src_is_local, dst_is_local)) {
        return;
    }
    SocketOwner owner{};
    int found = 0;
    if (src_is_local) {
        const FlowEnds ends{.local_addr = event.src_addr,
                            .local_port = event.src_port,
                            .remote_addr = event.dst_addr,
                            .remote_port = event.dst_port};
        found = find_endpoint_owner(lookup, proc_root, event.protocol, ends, owner);
    }
    if (found == 0 && dst_is_local) {
        const FlowEnds ends{.local_addr = event.dst_addr,
                            .local_port = event.dst_port,
                            .remote_addr = event.src_addr,
                            .remote_port = event.src_port};
        found = find_endpoint_owner(lookup, proc_root, event.protocol, ends, owner);
    }
    if (found == 1 && !suffix.empty()) {
        const std::array<char, COMMAND_NAME_SIZE> name = shown_name(owner);
        std::snprintf(suffix.data(), suffix.size(), " [app:%s pid:%d]", name.data(), owner.pid);
    }
}

void attribute_event_under(const char* proc_root, const conntrack::FlowEvent& event,
                           bool src_is_local, bool dst_is_local, std::span<char> suffix) {
    attribute_event_using(SocketLookup::TABLE, proc_root, event, src_is_local, dst_is_local,
                          suffix);
}

void attribute_event(const conntrack::FlowEvent& event, bool src_is_local, bool dst_is_local,
                     std::span<char> suffix) {
    attribute_event_using(SocketLookup::EXACT_THEN_TABLE, PROC_ROOT, event, src_is_local,
                          dst_is_local, suffix);
}

}  // namespace flowscribe::owner
