#include "exec/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/temp_dir.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Env = exec::EnvironmentOption;

namespace {

exec::Command shell(std::string script, Env env = Env{Env::Inherit{}}) {
    return {"sh", {"-c", std::move(script)}, std::nullopt, std::move(env)};
}

// Everything the descriptor gives until its end.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& from) {
    std::string out;
    char buffer[8192];
    while (true) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
        out.append(buffer, n);
        if (ec) co_return out;
    }
}

struct Outcome {
    std::string out;
    std::string err;
    util::Result<std::optional<int>> status;
};

// Runs `command`, writes `input` to it and closes its input, and collects everything.
Outcome run(exec::Command const& command, std::string input = {}) {
    return test_support::run_coro([&]() -> asio::awaitable<Outcome> {
        auto child = exec::spawn(co_await asio::this_coro::executor, command);
        EXPECT_TRUE(child) << child.error().report();
        if (!child) co_return Outcome{{}, {}, child.error()};
        auto feed = [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(*child->stdin_end, asio::buffer(input),
                                                      asio::as_tuple(asio::use_awaitable));
            static_cast<void>(ec);
            static_cast<void>(n);
            child->stdin_end->close();
        };
        Outcome outcome{{}, {}, std::optional<int>{}};
        auto out = [&]() -> asio::awaitable<void> {
            outcome.out = co_await read_all(*child->stdout_end);
        };
        auto err = [&]() -> asio::awaitable<void> {
            outcome.err = co_await read_all(**child->stderr_end);
        };
        co_await (feed() && out() && err());
        outcome.status = co_await child->handle.wait();
        co_return outcome;
    });
}

TEST(Spawn, PipesCarryInputOutputAndErrorAndTheExitStatusComesBack) {
    // More input than a pipe holds, echoed back in full while the test still writes.
    std::string const input(300000, 'i');
    auto outcome = run(shell("cat; echo oops >&2; exit 3"), input);
    EXPECT_EQ(outcome.out, input);
    EXPECT_EQ(outcome.err, "oops\n");
    ASSERT_TRUE(outcome.status);
    EXPECT_EQ(*outcome.status, 3);
}

TEST(Spawn, WorkingDirectoryEnvironmentAndSearchPath) {
    test_support::TempDir dir;
    exec::Command command =
        shell("pwd; echo \"$A-$HOME\"", Env{Env::Replace{{{"A", "1"}, {"PATH", "/bin"}}}});
    command.current_dir = dir.path();
    auto outcome = run(command);
    EXPECT_EQ(outcome.out, dir.path().string() + "\n1-\n");
}

// The child starts with 0, 1 and 2 only, whatever the daemon has open, and with no signal
// blocked or ignored, whatever the daemon blocks or ignores.
TEST(Spawn, TheChildGetsNoOtherDescriptorAndDefaultSignals) {
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // not close-on-exec
    auto const previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    auto outcome = run(shell("ls /proc/self/fd; grep -E '^Sig(Ign|Blk)' /proc/self/status"));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, previous);
    ::close(leaked[0]);
    ::close(leaked[1]);
    // ls itself opens one more descriptor to read the directory.
    EXPECT_TRUE(outcome.out.starts_with("0\n1\n2\n3\n")) << outcome.out;
    EXPECT_EQ(outcome.out.find("4\n"), std::string::npos) << outcome.out;
    auto mask = [&](std::string const& field) {
        auto const at = outcome.out.find(field + ":\t");
        EXPECT_NE(at, std::string::npos) << outcome.out;
        return at == std::string::npos
                   ? ~0ULL
                   : std::stoull(outcome.out.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u);
    // Signals 1 to 31 are at their defaults (SIGPIPE included). The C library's spawn ignores its
    // own two internal real-time signals (32 and 33) in every child it starts; programs never see
    // those as ordinary signals.
    EXPECT_EQ(mask("SigIgn") & 0x7FFFFFFFULL, 0u);
}

TEST(Spawn, FailuresNameTheCommandAndStartNothing) {
    struct Case {
        exec::Command command;
        std::string cause;
    };
    Case const cases[] = {
        {{"/nonexistent/program", {}, std::nullopt, Env{Env::Inherit{}}},
         std::string{strerror(ENOENT)} + " (os error 2)"},
        {{"echo", {std::string("a\0b", 3)}, std::nullopt, Env{Env::Inherit{}}},
         "Argument string cannot contain 0 byte"},
        {{"echo", {}, std::nullopt, Env{Env::Replace{{{"A", std::string("x\0y", 3)}}}}},
         "Env string cannot contain 0 byte"},
    };
    asio::io_context io;
    for (auto const& c : cases) {
        auto child = exec::spawn(io.get_executor(), c.command);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().message(), "Failed to execute " + exec::description(c.command));
        ASSERT_NE(child.error().cause(), nullptr);
        EXPECT_EQ(child.error().cause()->message(), c.cause);
    }
}

TEST(Spawn, KillInterruptAndWaitingLeaveOtherChildrenAlone) {
    // A child of the test itself that ends first: waiting for the spawned ones never reaps it.
    pid_t const other = ::fork();
    if (other == 0) ::_exit(7);
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto killed = exec::spawn(executor, shell("sleep 30"));
        auto interrupted = exec::spawn(executor, shell("sleep 30"));
        EXPECT_TRUE(killed && interrupted);
        if (!killed || !interrupted) co_return;
        auto done = co_await killed->handle.kill();
        EXPECT_TRUE(done);
        auto again = co_await killed->handle.wait();  // remembered
        EXPECT_TRUE(again && !again->has_value());
        EXPECT_TRUE(interrupted->handle.interrupt());
        auto status = co_await interrupted->handle.wait();
        EXPECT_TRUE(status && !status->has_value());  // ended by a signal
    });
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// True once `pid` is gone from /proc: it ended and was reaped (a zombie keeps its entry).
bool reaped(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

// True while `pid` is a zombie: ended, not yet reaped.
bool zombie(pid_t pid) {
    // Not an istreambuf_iterator: that throws when the process ends during the read.
    auto const text = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls `condition` until it holds or 20 s have passed; whether it holds.
asio::awaitable<bool> eventually(std::function<bool()> const& condition) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        co_await util::sleep(std::chrono::milliseconds(5));
    }
    co_return condition();
}

TEST(Spawn, ChildrenWhoseHandleWasDroppedAreReapedOnceTheyEnd) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // One ends before its handle is dropped, one after; neither is signalled by the drop.
        auto early = exec::spawn(executor, shell("exit 3"));
        auto late = exec::spawn(executor, shell("read line"));
        EXPECT_TRUE(early && late);
        if (!early || !late) co_return;
        pid_t const early_pid = early->pid;
        pid_t const late_pid = late->pid;
        std::function<bool()> const early_ended = [&] { return zombie(early_pid); };
        std::function<bool()> const late_reaped = [&] { return reaped(late_pid); };
        std::function<bool()> const none_left = [&] {
            return exec::abandoned_children(executor) == 0;
        };
        EXPECT_TRUE(co_await eventually(early_ended));
        { auto dropped = std::move(early->handle); }
        EXPECT_TRUE(reaped(early_pid));
        { auto dropped = std::move(late->handle); }
        EXPECT_FALSE(reaped(late_pid));
        EXPECT_EQ(exec::abandoned_children(executor), 1U);
        late->stdin_end->close();  // now it ends
        EXPECT_TRUE(co_await eventually(late_reaped));
        EXPECT_TRUE(co_await eventually(none_left));
    });
}

}  // namespace
