#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

/// How a child process ended.
struct ExitStatus {
    bool exited = false;  ///< true: `code` is the exit status; false: killed by `signal`
    int code = 0;
    int signal = 0;

    /// Readable form for test messages: "exit 0", "signal 9".
    [[nodiscard]] std::string describe() const;
    /// True when the process exited (not killed) with `expected`.
    [[nodiscard]] bool is_exit(int expected) const noexcept { return exited && code == expected; }
};

/// How to start the server binary.
struct ServerOptions {
    /// Arguments after the defaults (`start`) or all arguments (`spawn`).
    std::vector<std::string> args;
    /// VEKHOST_LOG for the child; unset when absent (the test's own value is never inherited).
    std::optional<std::string> log_level;
    /// Further environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    /// Working directory of the child; the test's own when absent.
    std::optional<std::filesystem::path> cwd;
    /// RLIMIT_NOFILE of the child.
    std::optional<std::uint64_t> max_open_files;
    /// The soft RLIMIT_NOFILE of the child, below `max_open_files` (its hard limit then).
    std::optional<std::uint64_t> soft_open_files;
    /// Capacity of the pipe behind the child's standard output (F_SETPIPE_SZ), in bytes.
    std::optional<int> stdout_pipe_size;
    /// Another build of the server to run (the benchmarks compare one with this one).
    std::optional<std::filesystem::path> binary;
    /// Start collecting standard output at once; when false, nothing is read from the pipe until
    /// `start_reading_stdout`, so the child's writes block once the pipe is full.
    bool read_stdout = true;
};

/// The built server binary running as a child of the test, with its standard input on a pipe and
/// its standard output and error collected into buffers that can be read while it runs.
/// The destructor kills the child by pid (SIGKILL) if it is still running, and reaps it.
class ServerProcess {
public:
    /// Path of the built binary.
    [[nodiscard]] static std::filesystem::path binary();

    /// Starts the binary with exactly `options.args`; does not wait for anything.
    [[nodiscard]] static std::unique_ptr<ServerProcess> spawn(ServerOptions options);

    /// Picks a free port on 127.0.0.1, starts the binary with "--port <port> --instance e2e"
    /// followed by `options.args`, and waits (bounded) until it listens. Throws std::runtime_error
    /// if it exits or does not listen in time.
    [[nodiscard]] static std::unique_ptr<ServerProcess> start(ServerOptions options = {});

    ~ServerProcess();
    ServerProcess(ServerProcess const&) = delete;
    ServerProcess& operator=(ServerProcess const&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    /// The port given with `start` (0 after `spawn`).
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    /// What the child wrote so far.
    [[nodiscard]] std::string stdout_text() const;
    [[nodiscard]] std::string stderr_text() const;
    /// Waits until standard output contains `needle`; false on timeout.
    [[nodiscard]] bool wait_for_stdout(
        std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Waits until the child listens on `port()` (seen in /proc/net/tcp, so no connection is
    /// made); false on timeout or when the child exited.
    [[nodiscard]] bool wait_listening(std::chrono::milliseconds timeout);

    /// True when a thread of the child is blocked writing to its standard output (x86-64 Linux:
    /// sleeping in write or writev on descriptor 1); for tests that stop reading it.
    [[nodiscard]] bool blocked_writing_stdout() const;
    /// Starts collecting standard output after a start with `read_stdout` false.
    void start_reading_stdout();

    /// Closes the child's standard input (end of file for it).
    void close_stdin();
    /// Sends `signal` to the child.
    void send_signal(int signal) const;
    /// True while `signal`, sent to the process, is pending: not yet delivered to any thread.
    [[nodiscard]] bool signal_pending(int signal) const;

    /// Waits for the child to end and reaps it; nothing on timeout.
    [[nodiscard]] std::optional<ExitStatus> wait_exit(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct Output {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::string text;
    };
    ServerProcess() = default;
    void start_reader(int fd, Output& output, std::thread& thread);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;  // read end, while not handed to the reader
    int stderr_fd_ = -1;
    std::optional<ExitStatus> exit_status_;
    Output stdout_;
    Output stderr_;
    std::thread stdout_reader_;
    std::thread stderr_reader_;
};

/// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t pick_free_port();

}  // namespace e2e
