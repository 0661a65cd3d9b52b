#include "util/termination.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "util/error.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;

namespace util {
namespace {

constexpr std::string_view kLogTarget = "util::termination";

// Each watcher sends at most one request, so the channel never fills up.
constexpr std::size_t kChannelCapacity = 2;

using TerminationSender = QueueSender<TerminationRequest>;

// Ends the process without teardown. Log records are written with one system call each, so
// nothing is left in a buffer; static destructors must not run while other threads still work.
[[noreturn]] void exit_at_once() { std::_Exit(1); }

void request_termination(TerminationSender& channel) {
    TerminationRequest request;
    if (channel.try_send(request) == TrySend::Closed) {
        logging::warn(kLogTarget, "Termination channel is closed, will exit immediately");
        exit_at_once();
    }
}

void name_this_thread(char const* name) { pthread_setname_np(pthread_self(), name); }

// The signal set lives on a private io_context run by a thread of its own: a second interrupt
// must end the process even when every runtime worker is blocked or the runtime is gone.
struct InterruptWatch {
    asio::io_context io{1};
    asio::signal_set signals{io};
};

asio::awaitable<void> watch_interrupts(asio::signal_set& signals, TerminationSender channel) {
    co_await signals.async_wait(asio::use_awaitable);
    // Logged before the request: an idle daemon may stop and exit before this thread's next step.
    logging::debug(kLogTarget,
                   "Received termination signal for the first time, will exit gracefully");
    request_termination(channel);
    co_await signals.async_wait(asio::use_awaitable);
    logging::debug(kLogTarget, "Received second termination signal, will exit immediately");
    exit_at_once();
}

void start_interrupt_watcher(TerminationSender channel) {
    auto watch = std::make_unique<InterruptWatch>();
    // Added here, on the caller's thread, so that SIGINT is caught from this call on.
    boost::system::error_code added;
    watch->signals.add(SIGINT, added);
    std::thread{[watch = std::move(watch), channel = std::move(channel), added]() mutable {
        name_this_thread("sigint-watcher");
        if (added) {
            detail::report_task_end(
                "interrupt watcher",
                std::make_exception_ptr(
                    FatalError("Failed to listen to event: " + Error::from_code(added).report())));
            return;
        }
        spawn(watch->io.get_executor(), watch_interrupts(watch->signals, std::move(channel)),
              "interrupt watcher");
        watch->io.run();
    }}.detach();
}

void start_stdin_watcher(TerminationSender channel) {
    std::thread{[channel = std::move(channel)]() mutable {
        name_this_thread("stdin-watcher");
        char buffer[1024];
        while (true) {
            auto const n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) continue;  // whatever arrives is discarded
            if (n < 0) {
                if (errno == EINTR) continue;
                detail::report_task_end("stdin watcher",
                                        std::make_exception_ptr(FatalError(
                                            "Failed to read from stdin: " + os_error_text(errno))));
                return;
            }
            logging::debug(kLogTarget, "Process stdin is closed, signal daemon to exit");
            request_termination(channel);
            return;
        }
    }}.detach();
}

}  // namespace

TerminationReceiver install_termination_watchers(bool watch_stdin) {
    auto [channel, receiver] = make_queue<TerminationRequest>(kChannelCapacity);
    start_interrupt_watcher(channel);
    if (watch_stdin) start_stdin_watcher(channel);
    return std::move(receiver);
}

}  // namespace util
