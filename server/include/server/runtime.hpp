#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace server {

/// The daemon's asynchronous runtime: one worker thread per processor core, each running an
/// io_context of its own, and a fixed pool of threads for blocking work. Created and shut down by
/// the main thread.
///
/// A connection's tasks run together on one worker: hand-offs between them (queue wake-ups, socket
/// completions) then stay on that thread instead of waking another worker for every message.
/// Connections are spread over the workers in turn.
class Runtime {
public:
    /// Threads of the blocking pool.
    static constexpr unsigned kBlockingThreads = 16;

    /// Starts the worker threads and the blocking pool. Throws std::system_error when a thread
    /// cannot be started.
    Runtime();
    /// Shuts down with a limit of one second if `shut_down` was not called.
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    /// The first worker's io_context: the server procedure and the accept loop run there.
    [[nodiscard]] boost::asio::io_context& io() noexcept;
    /// The executor of the next worker in turn, for a new connection. Any thread.
    [[nodiscard]] boost::asio::any_io_executor next_worker() noexcept;
    [[nodiscard]] boost::asio::thread_pool::executor_type blocking() noexcept;

    /// Stops the io_contexts (tasks are abandoned at their next suspension and destroyed) and the
    /// blocking pool (queued work is dropped), then waits at most `limit` for the threads to
    /// finish. Returns false if they did not: the threads and what they use are then abandoned,
    /// and the process must end without running static destructors (`std::_Exit`). Once only.
    [[nodiscard]] bool shut_down(std::chrono::steady_clock::duration limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace server
