// The host's IPv4 interface addresses, against which each event's direction is judged.
#pragma once

#include <array>
#include <cstdint>

struct ifaddrs;

namespace flowscribe::report {

inline constexpr std::int32_t MAX_LOCAL_ADDRESSES = 64;

// Entries 0 to `count` - 1 are valid; addresses in network byte order, in interface-list
// order, duplicates kept.
struct LocalAddressTable {
    std::int32_t count{0};
    std::array<std::uint32_t, MAX_LOCAL_ADDRESSES> addresses{};
};

// Appends the AF_INET addresses of the interface list starting at `head` to `table`, in list
// order, until the list ends or the table holds MAX_LOCAL_ADDRESSES entries. Entries without
// an address and of other families are passed over; interface flags play no part.
void fill_local_addresses(const ifaddrs* head, LocalAddressTable& table);

// Fills `table` from the system's interface list. When the list cannot be had, reports
// "getifaddrs" with the system's error text on standard error and leaves `table` as it is.
void load_local_addresses(LocalAddressTable& table);

}  // namespace flowscribe::report
