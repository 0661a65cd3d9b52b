#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace server {

/// The daemon's asynchronous runtime: one io_context run by one worker thread per processor core,
/// and a fixed pool of threads for blocking work. Created and shut down by the main thread.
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

    [[nodiscard]] boost::asio::io_context& io() noexcept;
    [[nodiscard]] boost::asio::thread_pool::executor_type blocking() noexcept;

    /// Stops the io_context (tasks are abandoned at their next suspension and destroyed) and the
    /// blocking pool (queued work is dropped), then waits at most `limit` for the threads to
    /// finish. Returns false if they did not: the threads and what they use are then abandoned,
    /// and the process must end without running static destructors (`std::_Exit`). Once only.
    [[nodiscard]] bool shut_down(std::chrono::steady_clock::duration limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace server
