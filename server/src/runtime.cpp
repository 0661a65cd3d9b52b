#include "server/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace asio = boost::asio;

namespace server {

struct Runtime::State {
    explicit State(unsigned threads) : io{static_cast<int>(threads)} {}
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    asio::thread_pool pool{kBlockingThreads};
    std::vector<std::thread> workers;
    bool shut_down = false;
};

Runtime::Runtime() {
    unsigned const workers = std::max(1u, std::thread::hardware_concurrency());
    state_ = std::make_shared<State>(workers);
    for (unsigned i = 0; i < workers; ++i) {
        state_->workers.emplace_back([state = state_.get()] {
            pthread_setname_np(pthread_self(), "runtime-worker");
            state->io.run();
        });
    }
}

Runtime::~Runtime() {
    if (state_ && !state_->shut_down) (void)shut_down(std::chrono::seconds(1));
}

asio::io_context& Runtime::io() noexcept { return state_->io; }

asio::thread_pool::executor_type Runtime::blocking() noexcept {
    return state_->pool.get_executor();
}

bool Runtime::shut_down(std::chrono::steady_clock::duration limit) {
    state_->shut_down = true;
    state_->work.reset();
    state_->io.stop();
    state_->pool.stop();
    // Joined on a helper thread so that the wait has a limit. On expiry the helper keeps the state
    // alive for as long as the threads run.
    std::promise<void> joined;
    auto done = joined.get_future();
    std::thread joiner{[state = state_, joined = std::move(joined)]() mutable {
        for (auto& worker : state->workers) worker.join();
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
