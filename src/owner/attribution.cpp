// The attribution step: which endpoints of an event are looked up, in which order.
#include "owner/attribution.hpp"

#include "netlink/wire.hpp"
#include "owner/endpoint_lookup.hpp"
#include "owner/exact_lookup.hpp"
#include "owner/holder_search.hpp"
#include "owner/table_snapshot.hpp"

namespace flowscribe::owner {

bool wants_owner(const TrackedFlow& flow, bool src_is_local, bool dst_is_local) {
    const bool tcp_or_udp =
        flow.protocol == netlink::PROTO_TCP || flow.protocol == netlink::PROTO_UDP;
    return tcp_or_udp && flow.is_new && flow.has_ports && (src_is_local || dst_is_local);
}

int attribute_event(OwnerState& state, const TrackedFlow& flow, bool src_is_local,
                    bool dst_is_local, Reach reach, SocketOwner& owner) {
    if (!wants_owner(flow, src_is_local, dst_is_local)) {
        return 0;
    }
    int found = 0;
    if (src_is_local) {
        const FlowEnds ends{.local_addr = flow.src_addr,
                            .local_port = flow.src_port,
                            .remote_addr = flow.dst_addr,
                            .remote_port = flow.dst_port};
        found = find_socket_owner(state, flow.protocol, ends, reach, owner);
    }
    if (found == 0 && dst_is_local) {
        const FlowEnds ends{.local_addr = flow.dst_addr,
                            .local_port = flow.dst_port,
                            .remote_addr = flow.src_addr,
                            .remote_port = flow.src_port};
        found = find_socket_owner(state, flow.protocol, ends, reach, owner);
    }
    return found;
}

void open_owner_state(OwnerState& state, const char* proc_root) {
    state.proc_root = proc_root;
}

void start_owner_batch(OwnerState& state) {
    start_table_batch(state.tables);
}

void close_owner_state(OwnerState& state) {
    close_lookup_socket(state.lookup);
    close_holder_search(state.search);
    close_table_snapshots(state.tables);
}

}  // namespace flowscribe::owner
