// Direction of a flow: which of its two ends are addresses of this host.
#include "report/direction.hpp"

#include <cstddef>

namespace flowscribe::report {

bool is_local_address(const LocalAddressTable& table, std::uint32_t address) {
    // The scan stops at MAX_LOCAL_ADDRESSES even when `count` is larger, and a `count` of zero or
    // less finds nothing.
    for (std::int32_t i = 0; i < table.count && i < MAX_LOCAL_ADDRESSES; ++i) {
        if (table.addresses[static_cast<std::size_t>(i)] == address) {
            return true;
        }
    }
    return false;
}

Classification classify_direction(const conntrack::FlowEvent& event,
                                  const LocalAddressTable& table) {
    Classification result{};
    result.src_is_local = is_local_address(table, event.src_addr);
    result.dst_is_local = is_local_address(table, event.dst_addr);
    // With an empty table both flags stay false, so the flow is FORWARD; a local source with a
    // remote destination gives OUT.
    if (result.src_is_local) {
        result.direction = result.dst_is_local ? Direction::LOOP : Direction::OUT;
    } else {
        result.direction = result.dst_is_local ? Direction::IN : Direction::FORWARD;
    }
    return result;
}

const char* direction_arrow(Direction direction) {
    switch (direction) {
        case Direction::LOOP:
            return "<=>";
        case Direction::OUT:
            return "==>";
        case Direction::IN:
            return "<==";
        case Direction::FORWARD:
            // FORWARD shares the final return with any value outside the enumerators, so the
            // caller gets a terminated string in every case.
            break;
    }
    return "-->";
}

const char* direction_label(Direction direction) {
    switch (direction) {
        case Direction::LOOP:
            return "LOOP";
        case Direction::OUT:
            // The trailing blanks keep the direction from shifting the protocol name that
            // format_event_line writes after it.
            return "OUT ";
        case Direction::IN:
            return "IN  ";
        case Direction::FORWARD:
            break;
    }
    return "FWD ";
}

}  // namespace flowscribe::report
