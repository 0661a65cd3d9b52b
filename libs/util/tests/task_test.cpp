#include "util/task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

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
    // Every copy the job made is gone, and none was released twice.
    EXPECT_EQ(owned.use_count(), 1);
    pool.join();
}

}  // namespace
