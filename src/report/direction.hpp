// Direction of a flow relative to this host.
#pragma once

#include <cstdint>

#include "conntrack/flow_event.hpp"
#include "report/local_addresses.hpp"

namespace flowscribe::report {

enum class Direction : std::uint8_t { LOOP, OUT, IN, FORWARD };

// A direction together with the two flags it was derived from.
struct Classification {
    Direction direction{Direction::FORWARD};
    bool src_is_local{false};
    bool dst_is_local{false};
};

// True when one of the table's valid entries equals `address` (network byte order) exactly.
bool is_local_address(const LocalAddressTable& table, std::uint32_t address);

// Classifies `event` against `table`: loop, out, in or forward by which ends are local.
Classification classify_direction(const conntrack::FlowEvent& event,
                                  const LocalAddressTable& table);

// "<=>", "==>", "<==" or "-->".
const char* direction_arrow(Direction direction);

// "LOOP", "OUT ", "IN  " or "FWD ", four characters each.
const char* direction_label(Direction direction);

}  // namespace flowscribe::report
