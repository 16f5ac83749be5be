// Filling the local address table from the system's interface list.
#include "report/local_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "diagnostics/say.hpp"

namespace flowscribe::report {

void fill_local_addresses(const ifaddrs* head, LocalAddressTable& table) {
    for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
        // The limit is tested before each entry, so entries past it are never looked at.
        if (table.count >= MAX_LOCAL_ADDRESSES) {
            break;
        }
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // Copied out rather than cast: a sockaddr need not be aligned for sockaddr_in.
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        table.addresses[static_cast<std::size_t>(table.count)] = address.sin_addr.s_addr;
        ++table.count;
    }
}

void load_local_addresses(LocalAddressTable& table) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1) {
        diagnostics::say_failure(diagnostics::Priority::ERROR, "getifaddrs", errno);
        return;
    }
    fill_local_addresses(list, table);
    freeifaddrs(list);
}

}  // namespace flowscribe::report
