/*
 * Tests the /proc reader against a real child of the test process, then tests descendants against
 * a hand-made snapshot whose parents and children are out of order.
 */
#include "exec/proc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "exec/process.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/temp_dir.hpp"

namespace asio = boost::asio;
using Env = exec::EnvironmentOption;

namespace {

// A child of the test, with its own arguments, environment and directory, as /proc shows it.
TEST(Proc, ASnapshotShowsAChildAsItWasStarted) {
    test_support::TempDir dir;
    test_support::run_coro([&]() -> asio::awaitable<void> {
        // Every field differs from the test's own: replaced environment, a temporary directory and
        // a fixed argument list.
        exec::Command command{"sleep", {"30"}, dir.path(), Env{Env::Replace{{{"PROBE", "1"}}}}};
        auto child = exec::spawn(co_await asio::this_coro::executor, command);
        EXPECT_TRUE(child);
        if (!child) co_return;
        // The child runs sleep once exec has replaced the spawn's copy of the test, and sleeps
        // once it has started.
        std::optional<exec::ProcessInfo> seen;
        // Up to 500 polls, 10 ms apart, about five seconds before giving up.
        for (int i = 0; i < 500; ++i) {
            auto snapshot = exec::snapshot_processes();
            auto it = std::find_if(snapshot.begin(), snapshot.end(),
                                   [&](auto const& p) { return p.pid == child->pid; });
            if (it != snapshot.end() && it->name == "sleep" &&
                it->state == exec::ProcessState::Sleep) {
                seen = *it;
                // The test's own pid is the root, so the child must be among its descendants.
                auto const family = exec::descendants(snapshot, ::getpid());
                EXPECT_TRUE(std::any_of(family.begin(), family.end(),
                                        [&](auto const& p) { return p.pid == child->pid; }));
                break;
            }
            ::usleep(10000);
        }
        EXPECT_TRUE(seen);
        if (seen) {
            EXPECT_EQ(seen->cmd, (std::vector<std::string>{"sleep", "30"}));
            EXPECT_EQ(seen->environ, std::vector<std::string>{"PROBE=1"});
            // The cwd link shows the resolved path, so the temporary directory is canonicalised
            // before comparing.
            EXPECT_EQ(seen->cwd, std::filesystem::canonical(dir.path()).string());
            // Only the file name is compared, since where sleep lives depends on the system.
            EXPECT_EQ(std::filesystem::path{seen->exe}.filename(), "sleep");
            // spawn starts the child directly, so its parent is the test process.
            EXPECT_EQ(seen->parent, ::getpid());
        }
        (void)co_await child->handle.kill();
    });
    // Unknown and ended processes are simply absent.
    auto snapshot = exec::snapshot_processes();
    EXPECT_TRUE(
        std::none_of(snapshot.begin(), snapshot.end(), [](auto const& p) { return p.pid <= 0; }));
}

TEST(Proc, DescendantsComeAfterTheirParentsOnceEach) {
    auto process = [](pid_t pid, std::optional<pid_t> parent) {
        exec::ProcessInfo info;
        info.pid = pid;
        info.parent = parent;
        return info;
    };
    // The grandchild (4) is listed before its parent (3); 9 belongs to someone else.
    std::vector<exec::ProcessInfo> const snapshot{process(1, std::nullopt),
                                                  process(4, 3),
                                                  process(9, 1),
                                                  process(3, 2),
                                                  process(2, 1),
                                                  process(5, 2)};
    std::vector<pid_t> pids;
    for (auto const& p : exec::descendants(snapshot, 2)) pids.push_back(p.pid);
    // 3 and 5 are found in the first pass. 4 appears before its parent 3, so it waits for the
    // second pass. 9 is a child of 1, and the root 2 itself is excluded.
    EXPECT_EQ(pids, (std::vector<pid_t>{3, 5, 4}));
    // A pid absent from the snapshot has no descendants.
    EXPECT_TRUE(exec::descendants(snapshot, 42).empty());
}

}  // namespace
