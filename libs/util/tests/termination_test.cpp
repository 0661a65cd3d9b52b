#include "util/termination.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>


namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The watchers install a process-wide SIGINT handler and threads that live until exit, so every
// case runs in a death-test child of its own (re-executed, so it starts with a clean process).
class Termination : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit codes that the children use to report what they saw.
constexpr int kGotRequest = 0;
constexpr int kNoRequest = 3;
constexpr int kStillRunning = 4;

// Waits (bounded) for the next request. The io_context lives as long as the child: the watcher
// thread that posts the wake-up may still be inside that post when the waiting coroutine has
// finished, so the context must not be destroyed after it.
bool next_request(util::TerminationReceiver& receiver) {
    static auto* const io = new asio::io_context;
    auto wait = [&]() -> asio::awaitable<bool> { co_return (co_await receiver.recv()).has_value(); };
    auto request = asio::co_spawn(*io, wait(), asio::use_future);
    io->restart();
    io->run_for(std::chrono::seconds(20));
    return request.wait_for(std::chrono::seconds(0)) == std::future_status::ready && request.get();
}

// Gives a pending _Exit a bounded time to happen; reaching the end is a failure.
[[noreturn]] void linger() {
    std::this_thread::sleep_for(20s);
    std::_Exit(kStillRunning);
}

TEST_F(Termination, FirstInterruptRequestsShutdownSecondExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            auto receiver = util::install_termination_watchers(false);
            std::raise(SIGINT);
            if (!next_request(receiver)) std::_Exit(kNoRequest);
            std::raise(SIGINT);
            linger();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(Termination, InterruptAfterTheChannelClosedExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            auto receiver = util::install_termination_watchers(false);
            receiver.close();
            std::raise(SIGINT);
            linger();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(Termination, EndOfStdinRequestsShutdownAfterDiscardingInput) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[0], STDIN_FILENO) < 0) std::_Exit(kNoRequest);
            ::close(fds[0]);
            auto receiver = util::install_termination_watchers(true);
            char const data[] = "ignored input\n";
            if (::write(fds[1], data, sizeof data) != sizeof data) std::_Exit(kNoRequest);
            ::close(fds[1]);
            std::_Exit(next_request(receiver) && receiver.size() == 0 ? kGotRequest : kNoRequest);
        },
        ::testing::ExitedWithCode(kGotRequest), "");
}

TEST_F(Termination, EndOfStdinAfterTheChannelClosedExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[0], STDIN_FILENO) < 0) std::_Exit(kNoRequest);
            auto receiver = util::install_termination_watchers(true);
            receiver.close();
            ::close(fds[1]);
            linger();
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
