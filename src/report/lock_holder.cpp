// The holder of a file's flock, found in /proc/locks.
#include "report/lock_holder.hpp"

#include <sys/sysmacros.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace flowscribe::report {

namespace {

constexpr std::size_t LOCKS_PATH_SIZE = 4352;
constexpr std::size_t LOCKS_ROW_SIZE = 256;

}  // namespace

pid_t lock_holder(const char* proc_root, dev_t device, std::uint64_t inode) {
    std::array<char, LOCKS_PATH_SIZE> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/locks", proc_root);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size()) {
        return -1;
    }
    std::FILE* table = std::fopen(path.data(), "re");
    if (table == nullptr) {
        return -1;
    }
    pid_t holder = -1;
    std::array<char, LOCKS_ROW_SIZE> row{};
    while (holder < 0 && std::fgets(row.data(), static_cast<int>(row.size()), table) != nullptr) {
        std::array<char, 16> kind{};
        int pid = 0;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long row_inode = 0;
        if (std::sscanf(row.data(), "%*d: %15s %*s %*s %d %x:%x:%llu", kind.data(), &pid,
                        &major_number, &minor_number, &row_inode) == 5 &&
            std::strcmp(kind.data(), "FLOCK") == 0 && major_number == major(device) &&
            minor_number == minor(device) && row_inode == inode && pid > 0) {
            holder = pid;
        }
    }
    std::fclose(table);
    return holder;
}

}  // namespace flowscribe::report
