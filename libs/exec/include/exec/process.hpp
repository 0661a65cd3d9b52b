#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>

#include "exec/command.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace exec {

/// A started child: signals it and waits for its end. Its end is observed through a pidfd on the
/// readiness driver, and `waitpid` is called for this child's pid only, so other children of the
/// daemon are never reaped by mistake. Use on one executor.
class ProcessHandle {
public:
    ProcessHandle(pid_t pid, boost::asio::posix::stream_descriptor exited);
    ProcessHandle(ProcessHandle&&) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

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

    pid_t pid_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> exited_;  // the pidfd
    std::optional<std::optional<int>> status_;                       // once reaped
};

/// A child started with three pipes. The daemon's ends do not block and are registered with the
/// readiness driver of the executor given to `spawn`.
struct ChildProcess {
    boost::asio::posix::stream_descriptor stdin_pipe;   // write end of the child's input
    boost::asio::posix::stream_descriptor stdout_pipe;  // read end of the child's output
    boost::asio::posix::stream_descriptor stderr_pipe;  // read end of the child's error output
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

}  // namespace exec
