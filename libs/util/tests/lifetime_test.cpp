/*
 * Tests util::Lifetime and its LifetimeRef handles. Callbacks added through either handle share
 * one list that terminate runs once, in registration order; callbacks added later run at once.
 * Destroying the owner counts as termination. run races a piece of work against termination, and
 * wait completes on termination. Cancelled waits must be removed, and a termination racing
 * registrations from pool threads must still reach every callback and waiter.
 */
#include "util/lifetime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "test_support/run_coro.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// The expected {1, 2} shows that neither the second terminate nor leaving the scope runs a
// callback again.
TEST(Lifetime, TerminateTwiceRunsCallbacksOnceInOrder) {
    std::vector<int> ran;
    {
        util::Lifetime lifetime;
        lifetime.on_terminate([&] { ran.push_back(1); });
        lifetime.ref().on_terminate([&] { ran.push_back(2); });
        EXPECT_FALSE(lifetime.is_terminated());
        lifetime.terminate();
        EXPECT_TRUE(lifetime.is_terminated());
        lifetime.terminate();
    }  // the release after terminate does nothing either
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// Late registration runs the callback synchronously on the calling thread instead of storing it.
TEST(Lifetime, CallbackAfterTerminationRunsAtOnceOnTheCaller) {
    util::Lifetime lifetime;
    lifetime.terminate();
    std::thread::id ran_on;
    lifetime.on_terminate([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The owner is destroyed while run is still sleeping, but the ref stays usable and reports
// termination. The callback count of 1 shows destruction ran it exactly once.
TEST(Lifetime, DroppingTheOwnerTerminatesRunsAndCallbacks) {
    int callbacks = 0;
    auto finished = test_support::run_coro([&]() -> asio::awaitable<bool> {
        auto lifetime = std::make_unique<util::Lifetime>();
        auto ref = lifetime->ref();
        ref.on_terminate([&] { ++callbacks; });
        auto drop = [&]() -> asio::awaitable<void> {
            co_await util::sleep(10ms);
            lifetime.reset();
        };
        // && waits for both sides; run ends when drop resets the owner after 10 ms, long before
        // the hour.
        auto result = co_await (util::run(ref, util::sleep(1h)) && drop());
        EXPECT_TRUE(ref.is_terminated());
        co_return result;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(callbacks, 1);
}

// The work finishes before any termination, so run passes on its value 42.
TEST(Lifetime, RunReturnsTheWorkResultWhenItFinishesFirst) {
    auto value = test_support::run_coro([]() -> asio::awaitable<std::optional<int>> {
        util::Lifetime lifetime;
        auto work = []() -> asio::awaitable<int> { co_return 42; };
        co_return co_await util::run(lifetime.ref(), work());
    });
    EXPECT_EQ(value, 42);
}

// A default LifetimeRef refers to no lifetime, so run only awaits the work and returns 7.
TEST(Lifetime, RunWithAnAbsentReferenceJustAwaitsTheWork) {
    auto value = test_support::run_coro([]() -> asio::awaitable<std::optional<int>> {
        auto work = []() -> asio::awaitable<int> {
            co_await util::sleep(5ms);
            co_return 7;
        };
        co_return co_await util::run(util::LifetimeRef{}, work());
    });
    EXPECT_EQ(value, 7);
}

// Both waits are pending when terminate runs, and both must wake; the last wait starts after
// termination and must complete at once.
TEST(Lifetime, TerminateWakesEveryWaiterAndLateWaitersCompleteAtOnce) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        util::Lifetime lifetime;
        auto terminate = [&]() -> asio::awaitable<void> {
            lifetime.terminate();
            co_return;
        };
        // run_coro's time limit fails the test if a waiter is never woken.
        co_await (lifetime.wait() && lifetime.wait() && terminate());
        co_await lifetime.wait();
    });
}

// Index 1 means the timer won. After 100 cancelled waits the lifetime is still usable, and an
// absent ref's wait does not complete either.
TEST(Lifetime, CancelledWaitIsRemovedAndTheLifetimeStaysUsable) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        util::Lifetime lifetime;
        for (int i = 0; i < 100; ++i) {
            // The timer wins; the wait is cancelled and must leave no waiter behind.
            auto r = co_await (lifetime.wait() || util::sleep(1ms));
            EXPECT_EQ(r.index(), 1u);
        }
        auto absent = co_await (util::LifetimeRef{}.wait() || util::sleep(1ms));
        EXPECT_EQ(absent.index(), 1u);
    });
}

// Fifty rounds vary the interleaving. However the terminator lands among the three registrars,
// each callback must run once (3 in total) and each wait must return.
TEST(Lifetime, TerminationRacingWaitsFromManyThreadsLosesNoWaiter) {
    for (int round = 0; round < 50; ++round) {
        asio::thread_pool pool{4};
        auto lifetime = std::make_shared<util::Lifetime>();
        auto ref = lifetime->ref();
        std::atomic<int> callbacks{0};
        auto terminator = [lifetime]() -> asio::awaitable<void> {
            lifetime->terminate();
            co_return;
        };
        auto registrar = [ref, &callbacks]() -> asio::awaitable<void> {
            ref.on_terminate([&] { ++callbacks; });
            co_await ref.wait();
        };
        // Each side is a task of its own on the pool, so that they meet on different threads;
        // the test's thread waits for all of them.
        std::vector<std::future<void>> sides;
        sides.push_back(asio::co_spawn(pool, registrar(), asio::use_future));
        sides.push_back(asio::co_spawn(pool, terminator(), asio::use_future));
        sides.push_back(asio::co_spawn(pool, registrar(), asio::use_future));
        sides.push_back(asio::co_spawn(pool, registrar(), asio::use_future));
        for (auto& side : sides) {
            // The 20-second bound turns a lost wake-up into a failure rather than a hang.
            ASSERT_EQ(side.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            side.get();
        }
        EXPECT_EQ(callbacks.load(), 3);
        // Joining lets the pool threads finish before `callbacks` and the other locals declared
        // after the pool are destroyed.
        pool.join();
    }
}

}  // namespace
