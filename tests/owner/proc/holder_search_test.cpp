// The holder search over fixture proc trees: hits checked before they are believed, stale hits
// that fall back to a search, what a search enters, the recent owners and then the newest
// processes looked at first, a glance at a process's newest descriptor, and the right holder
// while the tree changes under it.
#include "owner/proc/holder_search.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc_tree.hpp"

namespace flowscribe::owner {
namespace {

using test::ProcTreeTest;

constexpr std::uint64_t UNHELD = 999;

// Two processes, 70 and 71, each holding a pipe; `early` is the one listed first, `late` the
// other.
class HolderSearchTest : public ProcTreeTest {
protected:
    void SetUp() override {
        ProcTreeTest::SetUp();
        add_link("70/fd/0", "pipe:[1]");
        add_link("71/fd/0", "pipe:[2]");
        std::vector<long> listed;
        for (const std::string& name : listing()) {
            if (name[0] != '.') {
                listed.push_back(std::stol(name));
            }
        }
        ASSERT_EQ(listed.size(), 2U);
        early_pid = listed[0];
        late_pid = listed[1];
        write_file(std::to_string(early_pid) + "/comm", "early\n");
        write_file(std::to_string(late_pid) + "/comm", "late\n");
    }

    void hold(long pid, std::uint64_t inode, int fd) const {
        add_link(fd_path(pid, fd), "socket:[" + std::to_string(inode) + "]");
    }

    void release(long pid, int fd) const {
        std::filesystem::remove(std::filesystem::path(root()) / fd_path(pid, fd));
    }

    [[nodiscard]] static std::string fd_path(long pid, int fd) {
        return std::to_string(pid) + "/fd/" + std::to_string(fd);
    }

    void replace_process_70() const;

    [[nodiscard]] long early() const {
        return early_pid;
    }

    [[nodiscard]] long late() const {
        return late_pid;
    }

    // The pid the search names for `inode`, or 0 when it finds nothing.
    [[nodiscard]] long indexed(std::uint64_t inode) {
        SocketOwner owner;
        return find_process_by_socket_inode(root(), state().search, inode, owner) == 1 ? owner.pid
                                                                                       : 0;
    }

private:
    long early_pid{0};
    long late_pid{0};
};

TEST_F(HolderSearchTest, HitIsBelievedWhileItsLinkStillNamesTheSocket) {
    hold(late(), 700, 3);
    EXPECT_EQ(indexed(700), late());

    // Another holder that came after the entry is not looked for: the hit still holds.
    hold(early(), 700, 5);
    EXPECT_EQ(indexed(700), late());

    // The command name is read afresh on every hit.
    write_file(std::to_string(late()) + "/comm", "renamed\n");
    SocketOwner owner;
    ASSERT_EQ(find_process_by_socket_inode(root(), state().search, 700, owner), 1);
    EXPECT_EQ(owner.pid, late());
    EXPECT_STREQ(owner.name.data(), "renamed");
}

// How the entered descriptor stops holding the socket: its link names `target` instead, or,
// with no target, its process is gone.
struct StaleCase {
    const char* name;
    const char* target;
};

// Names the case in test listings.
void PrintTo(const StaleCase& c, std::ostream* out) {
    *out << c.name;
}

class StaleHitTest : public HolderSearchTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleHitTest, FallsBackToAScanThatFindsTheHolder) {
    const StaleCase& c = GetParam();
    hold(late(), 700, 3);
    ASSERT_EQ(indexed(700), late());
    hold(early(), 700, 5);
    if (c.target != nullptr) {
        release(late(), 3);
        add_link(fd_path(late(), 3), c.target);
    } else {
        std::filesystem::remove_all(std::filesystem::path(root()) / std::to_string(late()));
    }
    EXPECT_EQ(indexed(700), early());
    EXPECT_EQ(indexed(700), early());  // now entered under its holder
    EXPECT_EQ(indexed(UNHELD), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, StaleHitTest,
                         ::testing::Values(StaleCase{"DescriptorNamesAnotherSocket",
                                                     "socket:[701]"},
                                           StaleCase{"DescriptorIsAPipeNow", "pipe:[700]"},
                                           StaleCase{"DescriptorIsAFileNow", "/dev/null"},
                                           StaleCase{"ProcessGone", nullptr}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A search enters every socket descriptor of each process it looks at: a socket entered so is
// named after that process later, though a search would meet another holder first.
TEST_F(HolderSearchTest, SearchEntersEverySocketOfTheProcessesItPasses) {
    hold(70, 710, 3);
    hold(71, 711, 5);
    EXPECT_EQ(indexed(UNHELD), 0);  // passes every descriptor
    hold(71, 710, 4);               // the newest process: a search would find it first
    EXPECT_EQ(indexed(710), 70);
    EXPECT_EQ(indexed(711), 71);
}

TEST_F(HolderSearchTest, RecentOwnerIsLookedAtBeforeTheListing) {
    hold(70, 720, 3);
    ASSERT_EQ(indexed(720), 70);
    // A new socket that a newer process holds too is found at the recent owner first.
    hold(70, 721, 4);
    hold(71, 721, 5);
    EXPECT_EQ(indexed(721), 70);
}

// Without word from the kernel of the last number it gave out, the highest number is the newest.
TEST_F(HolderSearchTest, NewestProcessIsLookedAtFirst) {
    hold(70, 730, 3);
    hold(71, 730, 4);
    EXPECT_EQ(indexed(730), 71);
}

// After the numbers wrapped around, the ones down from the last given out are the newest, then
// the ones down from the top.
TEST_F(HolderSearchTest, NewestFirstFollowsTheLastNumberGivenOut) {
    write_file("sys/kernel/ns_last_pid", "70\n");
    add_link("69/fd/0", "pipe:[3]");
    hold(69, 740, 3);
    hold(71, 740, 4);
    hold(70, 741, 3);
    hold(71, 741, 5);
    EXPECT_EQ(indexed(741), 70);
    EXPECT_EQ(indexed(740), 69);  // 71 was given out before the wrap-around
}

// A search that may take no costly step looks at the recent owners only; one that may goes
// through the processes, newest first.
TEST_F(ProcTreeTest, SearchWithoutCostlyStepsLooksAtTheRecentOwnersOnly) {
    constexpr Reach NO_COSTLY_STEP{.costly_until = {0, false}, .searches = true};
    add_holder(100, 100, "old\n");
    add_holder(101, 101, "new\n");
    HolderSearch& search = state().search;
    SocketHolder holder;
    EXPECT_FALSE(find_socket_holder(root(), search, 100, NO_COSTLY_STEP, holder));
    ASSERT_TRUE(find_socket_holder(root(), search, 100, Reach::FULL, holder));
    EXPECT_EQ(holder.pid, 100);
    EXPECT_EQ(holder.fd, 3);
    add_link("100/fd/4", "socket:[102]");  // a new socket of the recent owner
    start_search_batch(search);
    ASSERT_TRUE(find_socket_holder(root(), search, 102, NO_COSTLY_STEP, holder));
    EXPECT_EQ(holder.pid, 100);
}

// A batch searches the processes once: every socket of its flows was in place before the
// search, which entered them all; a later batch searches again.
TEST_F(ProcTreeTest, ABatchSearchesOnce) {
    const Reach bounded{.costly_until = {INT64_MAX - 1, false}, .searches = true};
    add_holder(100, 100, "first\n");
    HolderSearch& search = state().search;
    start_search_batch(search);
    SocketHolder holder;
    EXPECT_FALSE(find_socket_holder(root(), search, 200, bounded, holder));  // enters 100
    add_holder(101, 200, "later\n");
    EXPECT_FALSE(find_socket_holder(root(), search, 200, bounded, holder));
    ASSERT_TRUE(find_socket_holder(root(), search, 100, bounded, holder));  // from the index
    start_search_batch(search);
    ASSERT_TRUE(find_socket_holder(root(), search, 200, bounded, holder));
    EXPECT_EQ(holder.pid, 101);
}

// The lookups of a batch share one pass over the processes: each goes on where the last one
// stopped, and none visits again a process the pass has gone past.
TEST_F(ProcTreeTest, TheLookupsOfABatchShareOnePass) {
    constexpr long OLDEST = 100;
    constexpr long NEWEST = 139;
    for (long pid = OLDEST; pid <= NEWEST; ++pid) {
        add_holder(pid, static_cast<std::uint64_t>(pid), "p\n");
    }
    HolderSearch& search = state().search;
    const Reach bounded{.costly_until = {INT64_MAX - 1, false}, .searches = true};
    start_search_batch(search);
    SocketHolder holder;
    ASSERT_TRUE(find_socket_holder(root(), search, NEWEST, bounded, holder));
    add_link(std::to_string(NEWEST) + "/fd/9", "socket:[999]");  // behind the pass
    add_link(std::to_string(OLDEST) + "/fd/9", "socket:[998]");  // ahead of it
    ASSERT_TRUE(find_socket_holder(root(), search, 998, bounded, holder));
    EXPECT_EQ(holder.pid, OLDEST);
    ASSERT_TRUE(find_socket_holder(root(), search, OLDEST + 1, bounded, holder));  // entered
    EXPECT_FALSE(find_socket_holder(root(), search, 999, bounded, holder));
    start_search_batch(search);
    ASSERT_TRUE(find_socket_holder(root(), search, 999, bounded, holder));
    EXPECT_EQ(holder.pid, NEWEST);
}

// A process's newest socket is found by a glance at its newest descriptor, without reading its
// others; a socket below the newest is found by reading them all, which enters them. (The four
// newest processes are read whole first.) The fixture
// process's descriptors are a real child's, so that the kernel counts them.
TEST_F(ProcTreeTest, NewestSocketIsFoundByAGlance) {
    struct stat own {};
    if (stat("/proc/self/fd", &own) != 0 || own.st_size == 0) {
        GTEST_SKIP() << "this kernel gives no count of a process's descriptors";
    }
    std::array<int, 2> ready{};
    ASSERT_EQ(pipe(ready.data()), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Descriptors 0 to 2, the pipe as 3, then sockets 4 and 5: the newest is 5.
        if (dup2(ready[1], 3) != 3 || close_range(4, ~0U, 0) != 0 ||
            socket(AF_INET, SOCK_DGRAM, 0) != 4 || socket(AF_INET, SOCK_DGRAM, 0) != 5 ||
            write(3, "k", 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    const auto inode_of = [child](int fd) {
        struct stat info {};
        const std::string path = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
        return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
    };
    const std::uint64_t older = inode_of(4);
    const std::uint64_t newest = inode_of(5);
    add_link("self/fd", "/proc/self/fd");
    add_link("80/fd", "/proc/" + std::to_string(child) + "/fd");
    write_file("80/comm", "child\n");
    for (int newer = 81; newer <= 84; ++newer) {  // the newest, read whole before the glances
        add_link(std::to_string(newer) + "/fd/0", "pipe:[1]");
    }
    HolderSearch& search = state().search;
    SocketHolder holder;
    const bool newest_found =
        started && find_socket_holder(root(), search, newest, Reach::FULL, holder);
    const SocketHolder glanced = holder;
    const bool older_remembered =
        find_socket_holder(root(), search, older, Reach::REMEMBERED, holder);
    const bool older_found = find_socket_holder(root(), search, older, Reach::FULL, holder);
    const SocketHolder read_whole = holder;
    const bool newest_remembered =
        find_socket_holder(root(), search, newest, Reach::REMEMBERED, holder);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(newest_found);
    EXPECT_EQ(glanced.pid, 80);
    EXPECT_EQ(glanced.fd, 5);
    EXPECT_FALSE(older_remembered);
    ASSERT_TRUE(older_found);
    EXPECT_EQ(read_whole.fd, 4);
    EXPECT_TRUE(newest_remembered);
}

// Process 70 is replaced by another one (or a thread of another one) given its number, which
// holds the same sockets on the same descriptors: its directory is another inode.
void HolderSearchTest::replace_process_70() const {
    add_link("successor/fd/3", "socket:[750]");
    add_link("successor/fd/4", "socket:[751]");
    write_file("successor/comm", "successor\n");
    const std::filesystem::path dir = std::filesystem::path(root()) / "70";
    std::filesystem::remove_all(dir);
    std::filesystem::rename(std::filesystem::path(root()) / "successor", dir);
}

TEST_F(HolderSearchTest, RecentOwnerReplacedUnderItsNumberIsNotAsked) {
    hold(70, 749, 5);
    ASSERT_EQ(indexed(749), 70);
    replace_process_70();
    hold(71, 751, 6);
    EXPECT_EQ(indexed(751), 71);
}

TEST_F(HolderSearchTest, HitOfAProcessReplacedUnderItsNumberIsNotBelieved) {
    hold(70, 750, 3);
    ASSERT_EQ(indexed(750), 70);
    replace_process_70();
    hold(71, 750, 6);
    EXPECT_EQ(indexed(750), 71);
}

TEST_F(HolderSearchTest, SocketNoProcessHoldsIsNotFound) {
    hold(early(), 760, 3);
    for (int i = 0; i < 3; ++i) {
        SocketOwner owner{.pid = -1, .name = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}};
        EXPECT_EQ(find_process_by_socket_inode(root(), state().search, UNHELD, owner), 0);
        EXPECT_EQ(owner.pid, -1);
        EXPECT_STREQ(owner.name.data(), "untouched");
    }
    hold(late(), UNHELD, 4);
    EXPECT_EQ(indexed(UNHELD), late());
}

TEST_F(HolderSearchTest, DescriptorNamesTheKernelWouldNotWriteAreStillFound) {
    add_link(std::to_string(late()) + "/fd/03", "socket:[770]");
    add_link(std::to_string(late()) + "/fd/+4", "socket:[771]");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(indexed(770), late());
        EXPECT_EQ(indexed(771), late());
    }
}

// More sockets than the index takes: the scan that fills it enters what fits, lookups stay
// right, and the next scan starts from an empty index.
TEST_F(ProcTreeTest, IndexedLookupStaysRightWhenTheIndexIsFull) {
    constexpr int SOCKETS = static_cast<int>(SOCKET_INDEX_SLOTS / 4 * 3) + 1000;
    constexpr std::uint64_t FIRST_INODE = 100000;
    write_file("60/comm", "many\n");
    const std::string fd_dir = std::string(root()) + "/60/fd";
    std::filesystem::create_directories(fd_dir);
    for (int fd = 0; fd < SOCKETS; ++fd) {
        const std::string target =
            "socket:[" + std::to_string(FIRST_INODE + static_cast<std::uint64_t>(fd)) + "]";
        const std::string link = fd_dir + "/" + std::to_string(fd);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
    add_holder(61, 7, "other\n");
    SocketOwner owner;
    EXPECT_EQ(find_process_by_socket_inode(root(), state().search, 1, owner),
              0);  // fills the index
    for (const std::uint64_t inode :
         {FIRST_INODE, FIRST_INODE + 1, FIRST_INODE + SOCKETS / 2, FIRST_INODE + SOCKETS - 1,
          std::uint64_t{7}, FIRST_INODE + SOCKETS - 1, FIRST_INODE}) {
        SCOPED_TRACE(inode);
        ASSERT_EQ(find_process_by_socket_inode(root(), state().search, inode, owner), 1);
        EXPECT_EQ(owner.pid, inode == 7 ? 61 : 60);
    }
    EXPECT_EQ(find_process_by_socket_inode(root(), state().search, 1, owner), 0);
}

// Sockets held by one process each, moved, closed, opened and left behind by processes that
// come and go: after every change the search names each socket's holder, or nobody.
TEST_F(ProcTreeTest, SearchNamesTheHolderWhileTheTreeChanges) {
    constexpr int SOCKETS = 24;
    constexpr std::uint64_t FIRST_INODE = 800;
    const std::vector<long> pids = {90, 91, 92, 93, 94, 95};
    struct Place {
        long pid{0};  // 0: no process holds it
        int fd{0};
    };
    std::vector<Place> places(SOCKETS);
    std::set<long> alive;
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible.
    std::mt19937 random(7);
    const auto pick = [&](int count) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    };
    const auto link_path = [](const Place& place) {
        return std::to_string(place.pid) + "/fd/" + std::to_string(place.fd);
    };
    const auto start = [&](long pid) {
        write_file(std::to_string(pid) + "/comm", "p" + std::to_string(pid) + "\n");
        add_link(std::to_string(pid) + "/fd/0", "pipe:[5]");
        alive.insert(pid);
    };
    const auto free_fd = [&](long pid) {
        for (;;) {
            const int fd = 1 + pick(40);
            if (std::none_of(places.begin(), places.end(),
                             [&](const Place& p) { return p.pid == pid && p.fd == fd; })) {
                return fd;
            }
        }
    };
    for (const long pid : pids) {
        start(pid);
    }
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE(step);
        Place& place = places[static_cast<std::size_t>(pick(SOCKETS))];
        const long pid = pids[static_cast<std::size_t>(pick(static_cast<int>(pids.size())))];
        const std::string target =
            "socket:[" +
            std::to_string(FIRST_INODE + static_cast<std::uint64_t>(&place - places.data())) + "]";
        switch (pick(4)) {
            case 0:  // closed, or opened anew by a live process
                if (place.pid != 0) {
                    std::filesystem::remove(std::filesystem::path(root()) / link_path(place));
                    place = Place{};
                } else if (alive.contains(pid)) {
                    place = Place{pid, free_fd(pid)};
                    add_link(link_path(place), target);
                }
                break;
            case 1:  // handed to another live process
                if (place.pid != 0 && place.pid != pid && alive.contains(pid)) {
                    std::filesystem::remove(std::filesystem::path(root()) / link_path(place));
                    place = Place{pid, free_fd(pid)};
                    add_link(link_path(place), target);
                }
                break;
            case 2:  // a process ends, and its number may come back as a new process
                if (alive.contains(pid)) {
                    std::filesystem::remove_all(std::filesystem::path(root()) /
                                                std::to_string(pid));
                    alive.erase(pid);
                    for (Place& held : places) {
                        held = held.pid == pid ? Place{} : held;
                    }
                } else {
                    start(pid);
                }
                break;
            default:  // moved to another descriptor of the same process
                if (place.pid != 0) {
                    std::filesystem::remove(std::filesystem::path(root()) / link_path(place));
                    place.fd = free_fd(place.pid);
                    add_link(link_path(place), target);
                }
        }
        for (int i = 0; i < SOCKETS; ++i) {
            const std::uint64_t inode = FIRST_INODE + static_cast<std::uint64_t>(i);
            const long holder = places[static_cast<std::size_t>(i)].pid;
            SocketOwner owner;
            const int found = find_process_by_socket_inode(root(), state().search, inode, owner);
            ASSERT_EQ(found, holder != 0 ? 1 : 0) << inode;
            EXPECT_EQ(owner.pid, holder != 0 ? holder : -1) << inode;
            EXPECT_EQ(owner.name.data(), holder != 0 ? "p" + std::to_string(holder) : "") << inode;
        }
    }
}

}  // namespace
}  // namespace flowscribe::owner
