#include "util/task_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_support/run_coro.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Waits far longer than any test runs, unless cancelled.
asio::awaitable<void> park(std::shared_ptr<std::vector<std::string>> log, std::string name) {
    struct Ended {
        std::shared_ptr<std::vector<std::string>> log;
        std::string name;
        ~Ended() { log->push_back(name + " ended"); }
    } ended{log, name};
    co_await util::sleep(1h);
    log->push_back(name + " woke");  // never: only cancellation ends the wait
}

TEST(TaskGroup, CancelStopsSpawnedTasksAndWaitReturnsOnceEveryOneHasEnded) {
    auto log = std::make_shared<std::vector<std::string>>();
    test_support::run_coro([&]() -> asio::awaitable<void> {
        util::TaskGroup group{co_await asio::this_coro::executor};
        group.spawn(park(log, "a"), "a");
        group.spawn(park(log, "b"), "b");
        co_await util::sleep(1ms);  // both have started and wait
        EXPECT_EQ(group.size(), 2u);
        group.cancel();
        co_await group.wait();
        EXPECT_EQ(group.size(), 0u);
        // A task spawned after the cancellation never starts.
        group.spawn(park(log, "late"), "late");
        EXPECT_EQ(group.size(), 0u);
        co_await group.wait();
    });
    std::sort(log->begin(), log->end());
    EXPECT_EQ(*log, (std::vector<std::string>{"a ended", "b ended"}));
}

TEST(TaskGroup, WaitAwaitsMembershipsAndTasksThatEndByThemselves) {
    auto order = std::make_shared<std::vector<std::string>>();
    test_support::run_coro([&]() -> asio::awaitable<void> {
        auto const executor = co_await asio::this_coro::executor;
        util::TaskGroup group{executor};
        co_await group.wait();  // an empty group is done at once
        auto membership = std::make_shared<util::TaskGroup::Membership>(group.join());
        auto short_task =
            [](std::shared_ptr<std::vector<std::string>> out) -> asio::awaitable<void> {
            co_await util::sleep(5ms);
            out->push_back("task");
        };
        group.spawn(short_task(order), "short");
        // The membership is given up later than the task ends, by a timer of its own.
        asio::steady_timer timer{executor, 30ms};
        timer.async_wait(
            [membership = std::move(membership), order](boost::system::error_code) mutable {
                order->push_back("membership");
                membership.reset();
            });
        co_await group.wait();
        order->push_back("waited");
    });
    EXPECT_EQ(*order, (std::vector<std::string>{"task", "membership", "waited"}));
}

}  // namespace
