// The holder of a file's lock, read from a locks table of the test's making and from the
// kernel's own.
#include "report/lock_holder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace flowscribe::report {
namespace {

// `count` rows of 45 bytes each, for other files.
std::string other_rows(int count) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
        rows += "1: POSIX  ADVISORY  WRITE 7 fd:01:0099 0 EOF\n";
    }
    return rows;
}

struct HolderCase {
    const char* name;
    std::string table;
    pid_t holder;
};

TEST(LockHolder, TakesTheFlockHolderOfTheFileOnly) {
    // The file asked about: device fd:01, inode 1234.
    const dev_t device = makedev(0xfd, 1);
    const std::vector<HolderCase> cases = {
        {"holder", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF\n", 4242},
        {"after others",
         "1: POSIX  ADVISORY  WRITE 7 fd:01:1234 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 8 fd:02:1234 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 9 fd:01:1235 0 EOF\n"
         "4: FLOCK  ADVISORY  WRITE 10 fd:01:1234 0 EOF\n",
         10},
        {"waiter passed over", "1: -> FLOCK  ADVISORY  WRITE 11 fd:01:1234 0 EOF\n", -1},
        {"none", "", -1},
        {"torn row", "1: FLOCK  ADVISORY  WRITE 12 fd:01\n", -1},
        // The table is read in chunks of 4 KiB: the holder's row begins just before the first
        // chunk ends.
        {"row across chunks", other_rows(90) + "91: FLOCK  ADVISORY  WRITE 13 fd:01:1234 0 EOF\n",
         13},
    };
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string root = testing::TempDir() + "locks_XXXXXX";
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        std::ofstream(root + "/locks") << c.table;
        EXPECT_EQ(lock_holder(root.c_str(), device, 1234), c.holder);
        std::filesystem::remove_all(root);
    }
    EXPECT_EQ(lock_holder("/nonexistent", device, 1234), -1);
}

TEST(LockHolder, FindsTheTestItselfHoldingAFileInTheKernelsTable) {
    const std::string path = testing::TempDir() + "locked_file_" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    struct stat file {};
    ASSERT_EQ(fstat(fd, &file), 0);
    EXPECT_EQ(lock_holder("/proc", file.st_dev, file.st_ino), getpid());
    close(fd);
    unlink(path.c_str());
}

}  // namespace
}  // namespace flowscribe::report
