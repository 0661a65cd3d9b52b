#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exec/command.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace exec {

/// A started child: signals it and waits for its end. Its end is observed through a pidfd on the
/// readiness driver, and `waitpid` is called for this child's pid only, so other children of the
/// daemon are never reaped by mistake. Use on one executor.
///
/// Dropping a handle neither signals nor waits for the child, but the child is still reaped once
/// it ends: a handle dropped before that hands its pidfd to the reaper of its execution context,
/// which waits for it on the readiness driver. A child never stays a zombie, and no task or
/// thread waits for it.
class ProcessHandle {
public:
    ProcessHandle(pid_t pid, boost::asio::posix::stream_descriptor exited);
    ProcessHandle(ProcessHandle&& other) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ~ProcessHandle();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    /// SIGKILL to the child's pid (never its group), then waits until it has been reaped. A child
    /// already reaped: done at once.
    [[nodiscard]] boost::asio::awaitable<util::Result<void>> kill();
    /// SIGTERM to the child's pid. Errors: the system's.
    [[nodiscard]] util::Result<void> interrupt();
    /// Waits until the child has ended and reaps it: its exit status, or nothing when a signal
    /// ended it. Cancellable; a later call waits again, or answers the remembered status.
    [[nodiscard]] boost::asio::awaitable<util::Result<std::optional<int>>> wait();

private:
    // Reaps the child if it has ended; the status then.
    util::Result<bool> try_reap();
    // Hands a child not yet reaped to the reaper.
    void abandon() noexcept;

    pid_t pid_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> exited_;  // the pidfd
    std::optional<std::optional<int>> status_;                       // once reaped
};

/// Children whose handle was dropped before they were reaped, in the execution context of
/// `executor`, still awaited by its reaper.
[[nodiscard]] std::size_t abandoned_children(boost::asio::any_io_executor const& executor);

/// One end of a child's pipe or its terminal's master: not blocking, registered with the readiness
/// driver of the executor given at spawn. The terminal's master is shared by its input, its output
/// and its controller.
using ChildEnd = std::shared_ptr<boost::asio::posix::stream_descriptor>;

/// The terminal request: its initial size, and whether input is echoed.
struct PtyOptions {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    bool echo = true;
};

/// `PtyOptions { rows: 24, cols: 80, echo: true }`.
[[nodiscard]] std::string debug_string(PtyOptions const& options);

/// Resizes a child's terminal. Shares the master with the child's ends, so it never touches a
/// descriptor number that something else has taken over.
class PtyController {
public:
    explicit PtyController(ChildEnd master) : master_(std::move(master)) {}
    /// TIOCSWINSZ with the new size and both pixel sizes 0. Errors: the system's (EBADF once the
    /// terminal is closed).
    [[nodiscard]] util::Result<void> resize(std::uint16_t rows, std::uint16_t cols) const;

private:
    ChildEnd master_;
};

/// A started child and the ends the daemon talks to it through. Pipes: three separate ends, no
/// controller. Terminal: `stdin_end` and `stdout_end` are the same master, no `stderr_end`.
struct ChildProcess {
    ChildEnd stdin_end;
    ChildEnd stdout_end;
    std::optional<ChildEnd> stderr_end;
    std::optional<PtyController> pty;
    ProcessHandle handle;
    pid_t pid;
};

/// Starts `command` with three pipes. The child starts with descriptors 0, 1 and 2 only, an empty
/// signal mask and every signal at its default action, whatever the daemon holds, blocks or
/// ignores. Logs "Spawn <command>" and "Spawned pid <pid> for <description>" at Trace (target
/// `exec::executor`). Errors: "Failed to execute <description>" caused by the system's error, or
/// by "Program path string cannot contain 0 byte", "Argument string cannot contain 0 byte" or
/// "Env string cannot contain 0 byte" (nothing is started then).
[[nodiscard]] util::Result<ChildProcess> spawn(boost::asio::any_io_executor executor,
                                               Command const& command);

/// Starts `command` on a new pseudo-terminal of the given size, which is its controlling terminal
/// and its standard input, output and error; with `echo` false the terminal starts without echo.
/// Everything the child needs (environment, argument vector, the candidate paths of the search,
/// the texts of its messages) is prepared before the fork, so that the child only makes system
/// calls: it resets its signals, closes every descriptor above 2, changes directory, and tries
/// each candidate with execve (running a file that is not an executable through /bin/sh). When
/// that fails it writes one line to the terminal ("Failed to change current dir to [<dir>]: ...",
/// "Failed to execute execvp for <program>: ...") and exits with status 127. Errors before the
/// fork: the NUL texts of `spawn` (without the "Failed to execute" context) and the system's.
[[nodiscard]] util::Result<ChildProcess> spawn_pty(boost::asio::any_io_executor executor,
                                                   Command const& command,
                                                   PtyOptions const& options);

}  // namespace exec
