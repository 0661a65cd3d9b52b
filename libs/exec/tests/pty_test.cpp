/*
 * Tests running a command on a pseudo-terminal through `exec::spawn_pty`. `run_pty` reads the
 * terminal's single output stream until reads fail, while an optional `drive` coroutine uses
 * `type` to write to the child's input, `shown` to wait for text, or the pty handle to resize;
 * only then does it wait for the exit status. The tests cover output and error sharing one stream,
 * switching echo on and off, resizing, and starting commands the way execvp would, including the
 * failures it reports.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "exec/process.hpp"
#include "test_support/files.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/temp_dir.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Env = exec::EnvironmentOption;

namespace {

// There is no error text field: on a terminal, standard error arrives mixed into `out`.
struct Outcome {
    std::string out;
    util::Result<std::optional<int>> status;
};

// What the terminal shows until the child is gone (its reads then fail with EIO), and its status.
// `drive` runs beside the reading with the child and what was shown so far.
Outcome run_pty(
    exec::Command const& command, exec::PtyOptions options,
    std::function<asio::awaitable<void>(exec::ChildProcess&, std::string const&)> drive = {}) {
    return test_support::run_coro([&]() -> asio::awaitable<Outcome> {
        auto child = exec::spawn_pty(co_await asio::this_coro::executor, command, options);
        EXPECT_TRUE(child) << (child ? "" : child.error().report());
        if (!child) co_return Outcome{{}, child.error()};
        // A pty child gets no separate error descriptor, so `stderr_end` must be empty.
        EXPECT_FALSE(child->stderr_end);
        Outcome outcome{{}, std::optional<int>{}};
        auto read = [&]() -> asio::awaitable<void> {
            char buffer[4096];
            while (true) {
                auto [ec, n] = co_await child->stdout_end->async_read_some(
                    asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                // Appends before checking `ec`, so any bytes delivered by the failing read are
                // still kept.
                outcome.out.append(buffer, n);
                if (ec) co_return;
            }
        };
        auto steer = [&]() -> asio::awaitable<void> {
            // `outcome.out` is passed by reference, so `drive` sees the text grow while `read`
            // appends to it.
            if (drive) co_await drive(*child, outcome.out);
        };
        // Both run concurrently; the wait starts only once the terminal has closed and `drive` has
        // returned.
        co_await (read() && steer());
        outcome.status = co_await child->handle.wait();
        co_return outcome;
    });
}

// Waits (bounded) until the terminal has shown `text`.
asio::awaitable<void> shown(std::string const& out, std::string_view text) {
    // Bounded at 500 polls of 10 ms, about 5 s; on timeout it returns quietly and the test's later
    // expectations report the failure.
    for (int i = 0; i < 500 && out.find(text) == std::string::npos; ++i) co_await util::sleep(10ms);
}

asio::awaitable<void> type(exec::ChildProcess& child, std::string text) {
    auto [ec, n] = co_await asio::async_write(*child.stdin_end, asio::buffer(text),
                                              asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    static_cast<void>(n);
}

exec::Command shell(std::string script) {
    return {"sh", {"-c", std::move(script)}, std::nullopt, Env{Env::Inherit{}}};
}

TEST(SpawnPty, OutputAndErrorShareTheTerminalAndTheChildStartsClean) {
    auto outcome = run_pty(shell("echo hi; echo err >&2; ls /proc/self/fd | tr '\\n' ' '; "
                                 "grep -E '^Sig(Ign|Blk)' /proc/self/status; exit 3"),
                           {});
    // The terminal turns each "\n" into "\r\n", and "err" written to stderr follows "hi" on the
    // same stream.
    EXPECT_NE(outcome.out.find("hi\r\nerr\r\n"), std::string::npos) << outcome.out;
    // ls itself opens one more descriptor to read the directory.
    EXPECT_NE(outcome.out.find("0 1 2 3 SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000"),
              std::string::npos)
        << outcome.out;
    ASSERT_TRUE(outcome.status);
    EXPECT_EQ(*outcome.status, 3);
}

TEST(SpawnPty, EchoCanBeSwitchedOff) {
    // With echo on, the terminal repeats the typed "abc\n" as "abc\r\n" before cat prints its own
    // copy, giving the doubled text checked below.
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo);
        auto outcome =
            run_pty({"cat", {}, std::nullopt, Env{Env::Inherit{}}}, {24, 80, echo},
                    [](exec::ChildProcess& child, std::string const& out) -> asio::awaitable<void> {
                        co_await type(child, "abc\n");
                        // Waits for the first "abc\r\n" so the end-of-input byte comes on a new
                        // line, where it makes cat's read return nothing.
                        co_await shown(out, "abc\r\n");
                        co_await type(child, "\x04");  // end of input for cat
                    });
        EXPECT_EQ(outcome.out, echo ? "abc\r\nabc\r\n" : "abc\r\n");
    }
}

TEST(SpawnPty, ResizeIsSeenByTheChild) {
    auto outcome =
        run_pty(shell("stty size; read x; stty size"), {24, 80, true},
                [](exec::ChildProcess& child, std::string const& out) -> asio::awaitable<void> {
                    // Resizing only after the first size is shown keeps that first report at 24
                    // 80.
                    co_await shown(out, "24 80\r\n");
                    EXPECT_TRUE(child.pty->resize(30, 100));
                    // The newline ends `read x`, so the second `stty size` runs and reports the
                    // new size.
                    co_await type(child, "\n");
                });
    EXPECT_NE(outcome.out.find("24 80\r\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("30 100\r\n"), std::string::npos) << outcome.out;
}

// When the program cannot be found or the directory cannot be entered, the message appears on the
// terminal and the child exits with 127.
TEST(SpawnPty, StartsWhatExecvpWouldAndReportsWhatItCannot) {
    test_support::TempDir dir;
    // No "#!" line: execve refuses it, and it runs through /bin/sh as execvp would.
    test_support::write_file(dir / "run.sh", "echo ran \"$1\" in \"$(pwd)\"\n");
    ::chmod((dir / "run.sh").c_str(), 0755);
    struct Case {
        char const* name;
        exec::Command command;
        std::string shown;
        int status;
    };
    Case const cases[] = {
        {"relative path after the directory change",
         {"./run.sh", {"x"}, dir.path(), Env{Env::Inherit{}}},
         "ran x in " + dir.path().string() + "\r\n",
         0},
        {"search path of the child's environment",
         {"run.sh",
          {"y"},
          std::nullopt,
          Env{Env::Replace{{{"PATH", "/nonexistent:" + dir.path().string()}}}}},
         "ran y in ",
         0},
        {"missing program",
         {"nonexistent-program-xyz", {}, std::nullopt, Env{Env::Inherit{}}},
         "Failed to execute execvp for nonexistent-program-xyz: " +
             util::Error::from_os(ENOENT).message() + "\r\n",
         127},
        {"missing directory",
         {"true", {}, std::filesystem::path{"/nonexistent-dir"}, Env{Env::Inherit{}}},
         "Failed to change current dir to [/nonexistent-dir]: " +
             util::Error::from_os(ENOENT).message() + "\r\n",
         127},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = run_pty(c.command, {});
        EXPECT_NE(outcome.out.find(c.shown), std::string::npos) << outcome.out;
        ASSERT_TRUE(outcome.status);
        EXPECT_EQ(*outcome.status, c.status);
    }
    // A NUL byte starts nothing.
    asio::io_context io;
    auto refused =
        exec::spawn_pty(io.get_executor(),
                        {"echo", {std::string("a\0b", 3)}, std::nullopt, Env{Env::Inherit{}}}, {});
    ASSERT_FALSE(refused);
    // Unlike a failed start, this error is reported to the caller, and its message is the plain
    // cause with no "Failed to execute" prefix.
    EXPECT_EQ(refused.error().message(), "Argument string cannot contain 0 byte");
}

}  // namespace
