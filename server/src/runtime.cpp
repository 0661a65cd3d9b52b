#include "server/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace asio = boost::asio;

namespace server {

namespace {

// One worker: an io_context that only its own thread runs. The concurrency hint of 1 lets Asio
// queue the completions that this thread produces for itself without waking anyone; other threads
// (the blocking pool, other workers) may still post to it.
struct Worker {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::thread thread;
};

}  // namespace

struct Runtime::State {
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<std::size_t> next{0};
    asio::thread_pool pool{kBlockingThreads};
    bool shut_down = false;
};

Runtime::Runtime() : state_(std::make_shared<State>()) {
    unsigned const count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) state_->workers.push_back(std::make_unique<Worker>());
    for (auto& worker : state_->workers) {
        worker->thread = std::thread{[io = &worker->io] {
            pthread_setname_np(pthread_self(), "runtime-worker");
            io->run();
        }};
    }
}

Runtime::~Runtime() {
    if (state_ && !state_->shut_down) (void)shut_down(std::chrono::seconds(1));
}

asio::io_context& Runtime::io() noexcept { return state_->workers.front()->io; }

asio::any_io_executor Runtime::next_worker() noexcept {
    auto const i = state_->next.fetch_add(1, std::memory_order_relaxed) % state_->workers.size();
    return state_->workers[i]->io.get_executor();
}

asio::thread_pool::executor_type Runtime::blocking() noexcept {
    return state_->pool.get_executor();
}

bool Runtime::shut_down(std::chrono::steady_clock::duration limit) {
    state_->shut_down = true;
    for (auto& worker : state_->workers) {
        worker->work.reset();
        worker->io.stop();
    }
    state_->pool.stop();
    // Joined on a helper thread so that the wait has a limit. On expiry the helper keeps the state
    // alive for as long as the threads run.
    std::promise<void> joined;
    auto done = joined.get_future();
    std::thread joiner{[state = state_, joined = std::move(joined)]() mutable {
        for (auto& worker : state->workers) worker->thread.join();
        state->pool.join();
        joined.set_value();
    }};
    if (done.wait_for(limit) != std::future_status::ready) {
        joiner.detach();
        state_.reset();
        return false;
    }
    joiner.join();
    return true;
}

}  // namespace server
