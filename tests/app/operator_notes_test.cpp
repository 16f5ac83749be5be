// What the daemon tells its operator: lost events at most once a second of elapsed time, and a
// tracker that follows no flow.
#include "app/operator_notes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_capture.hpp"

namespace flowscribe::app {
namespace {

using test_support::FdCapture;

constexpr std::int64_t MS = 1'000'000;
constexpr const char* LOST = "recv: No buffer space available (0 events lost)\n";

// Overflows noted at the given times (ms) and then a check at `due`: what is said.
struct LossCase {
    const char* name;
    std::vector<std::int64_t> overflows;
    std::int64_t due;
    std::string said;
};

TEST(LossReports, AtMostOnePerSecondOfElapsedTime) {
    const std::vector<LossCase> cases = {
        {"first at once", {5000}, 5000, LOST},
        // Across a clock second's boundary, 0.4 s apart: the second waits.
        {"second waits", {5800, 6200}, 6200, LOST},
        {"told when due", {5800, 6200}, 6800, std::string(LOST) + LOST},
        {"not before", {5800, 6200}, 6799, LOST},
        {"a second on", {5000, 6000}, 6000, std::string(LOST) + LOST},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        FdCapture err(STDERR_FILENO);
        LossReport losses;
        for (const std::int64_t at : c.overflows) {
            note_overflow(losses, -1, at * MS);
        }
        report_losses_due(losses, -1, c.due * MS);
        EXPECT_EQ(err.finish(), c.said);
    }
}

struct TrackingCase {
    const char* name;
    const char* count;  // nf_conntrack_count's text; null: no such file
    std::uint64_t events;
    bool named;
};

TEST(TrackingCheck, NamesATrackerThatHoldsNoFlowWhenNoEventCame) {
    const std::vector<TrackingCase> cases = {
        {"nothing tracked", "0\n", 0, true},
        {"flows tracked", "12\n", 0, false},
        {"events came", "0\n", 3, false},
        {"no tracker", nullptr, 0, false},
    };
    for (const TrackingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string root = testing::TempDir() + "proc_XXXXXX";
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        std::filesystem::create_directories(root + "/sys/net/netfilter");
        if (c.count != nullptr) {
            std::ofstream(root + "/sys/net/netfilter/nf_conntrack_count") << c.count;
        }
        FdCapture err(STDERR_FILENO);
        check_tracking(root.c_str(), c.events);
        const std::string said = err.finish();
        EXPECT_EQ(said.starts_with("Warning: the connection tracker has followed no flow"), c.named)
            << said;
        if (c.named) {
            EXPECT_NE(said.find("nft add rule ip t c ct state new accept\n"), std::string::npos);
        }
        std::filesystem::remove_all(root);
    }
}

}  // namespace
}  // namespace flowscribe::app
