// Test helper: how many descriptors this process holds open, from its own fd directory.
#pragma once

#include <dirent.h>

#include <gtest/gtest.h>

namespace flowscribe::owner::test {

// The number of entries in /proc/self/fd, the dot entries left out; -1 (and a test failure)
// when the directory cannot be listed.
inline int open_descriptor_count() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return -1;
    }
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] == '.' ? 0 : 1;
    }
    closedir(dir);
    return count;
}

}  // namespace flowscribe::owner::test
