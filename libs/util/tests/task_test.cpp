#include "util/task.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "test_support/run_coro.hpp"

namespace asio = boost::asio;

namespace {

TEST(RunBlocking, RunsOnThePoolAndReleasesWhatTheJobOwnsOnce) {
    asio::thread_pool pool{1};
    auto const caller = std::this_thread::get_id();
    auto owned = std::make_shared<std::string>("a value long enough to live on the heap");
    auto outcome = test_support::run_coro([&]() -> asio::awaitable<std::string> {
        auto job = [owned, caller] {
            EXPECT_NE(std::this_thread::get_id(), caller);
            return *owned + "!";
        };
        co_return co_await util::run_blocking(pool.get_executor(), std::move(job));
    });
    EXPECT_EQ(outcome, "a value long enough to live on the heap!");
    // Every copy the job made is gone, and none was released twice. The pool thread may still be
    // unwinding the job's handler when the caller resumes: wait for it first.
    pool.join();
    EXPECT_EQ(owned.use_count(), 1);
}

// The caller may be given up while the job runs; the job still runs to its end, and the caller
// hears of the cancellation only at its next wait. Nothing escapes into the pool's thread.
TEST(RunBlocking, ACancelledCallerWaitsForTheJobWithoutDisturbingIt) {
    // A second pool thread is idle, so a cancellation forwarded to the pool is handled at once.
    asio::thread_pool pool{2};
    asio::io_context io;
    asio::cancellation_signal abort;
    std::promise<void> started;
    std::promise<void> proceed;
    auto job = [&started, gate = proceed.get_future().share()] {
        started.set_value();
        gate.wait();
        return 7;
    };
    auto caller = [&]() -> asio::awaitable<int> {
        auto value = co_await util::run_blocking(pool.get_executor(), std::move(job));
        co_return value;
    };
    auto outcome =
        asio::co_spawn(io, caller(), asio::bind_cancellation_slot(abort.slot(), asio::use_future));
    std::thread runner{[&] { io.run(); }};
    started.get_future().wait();
    asio::post(io, [&] { abort.emit(asio::cancellation_type::terminal); });
    // Let the cancellation land, wherever it is forwarded to, before the job ends: behind it in
    // the context's queue, then behind anything it passed to the pool's idle thread.
    std::promise<void> emitted;
    asio::post(io, [&] { emitted.set_value(); });
    emitted.get_future().wait();
    std::promise<void> pool_drained;
    asio::post(pool, [&] { pool_drained.set_value(); });
    pool_drained.get_future().wait();
    proceed.set_value();
    runner.join();
    EXPECT_EQ(outcome.get(), 7);
    pool.join();
}

}  // namespace
