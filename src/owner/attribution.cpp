// The attribution step: which endpoints of an event are looked up, in which order.
#include "owner/attribution.hpp"

#include "netlink/wire.hpp"
#include "owner/endpoint_lookup.hpp"
#include "owner/kernel/flow_start.hpp"

namespace flowscribe::owner {

namespace {

// The key the kernel's records of `flow` are kept under.
FlowKey record_key(const TrackedFlow& flow) {
    return {.src_addr = flow.src_addr,
            .dst_addr = flow.dst_addr,
            .src_port = flow.src_port,
            .dst_port = flow.dst_port,
            .protocol = flow.protocol,
            .zone = flow.zone};
}

// Whether `flow` is a new TCP or UDP flow with ports.
bool new_with_ports(const TrackedFlow& flow) {
    const bool tcp_or_udp =
        flow.protocol == netlink::PROTO_TCP || flow.protocol == netlink::PROTO_UDP;
    return tcp_or_udp && flow.is_new && flow.has_ports;
}

}  // namespace

bool wants_owner(const TrackedFlow& flow, bool src_is_local, bool dst_is_local) {
    return new_with_ports(flow) && (src_is_local || dst_is_local);
}

bool wants_forwarded_owner(const TrackedFlow& flow, bool src_is_local, bool dst_is_local) {
    return new_with_ports(flow) && !src_is_local && !dst_is_local;
}

int forwarded_owner(OwnerState& state, const TrackedFlow& flow, std::int64_t now_ns,
                    SocketOwner& owner) {
    const FlowKey key = record_key(flow);
    if (take_namespace_owner(state.kernel, key, owner)) {
        return 1;
    }
    watch_namespaces_owning(state.kernel, state.proc_root, flow.src_addr, now_ns);
    return 0;
}

int recorded_owner(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                   SocketOwner& owner) {
    const FlowKey key = record_key(flow);
    return src_is_local && take_kernel_owner(state.kernel, key, owner) ? 1 : 0;
}

int looked_up_owner(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                    bool dst_is_local, Reach reach, SocketOwner& owner) {
    // With lookups off, attribute_event can name a flow from the kernel's record alone.
    if (!reach.lookups) {
        return 0;
    }
    // A source that has a socket is the flow's, named or not: the other end is not its owner.
    EndpointAnswer source = EndpointAnswer::NO_SOCKET;
    // For a source that is not local, `source` stays NO_SOCKET, which lets the destination be
    // tried below.
    if (src_is_local) {
        const FlowEnds ends{.local_addr = flow.src_addr,
                            .local_port = flow.src_port,
                            .remote_addr = flow.dst_addr,
                            .remote_port = flow.dst_port};
        source = find_socket_owner(state, flow.protocol, ends, Side::SOURCE,
                                   state.flow_after_boottime_ns, reach, owner);
    }
    if (source == EndpointAnswer::NAMED) {
        return 1;
    }
    if (source != EndpointAnswer::NO_SOCKET || !dst_is_local) {
        return 0;
    }
    const FlowEnds ends{.local_addr = flow.dst_addr,
                        .local_port = flow.dst_port,
                        .remote_addr = flow.src_addr,
                        .remote_port = flow.src_port};
    return find_socket_owner(state, flow.protocol, ends, Side::DESTINATION,
                             state.flow_after_boottime_ns, reach, owner) == EndpointAnswer::NAMED
               ? 1
               : 0;
}

int attribute_event(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                    bool dst_is_local, Reach reach, SocketOwner& owner) {
    // Has to come first: recorded_owner checks neither the protocol nor the ports itself.
    if (!wants_owner(flow, src_is_local, dst_is_local)) {
        return 0;
    }
    // The kernel's own word of who sent the flow's first packet, when it has one, wins.
    if (recorded_owner(state, flow, src_is_local, owner) == 1) {
        return 1;
    }
    return looked_up_owner(state, flow, src_is_local, dst_is_local, reach, owner);
}

void open_owner_state(OwnerState& state, const char* proc_root, RowSource udp_rows) {
    state.proc_root = proc_root;
    state.tables.source = udp_rows;
}

}  // namespace flowscribe::owner
