#include "process_tasks.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "byte_pumps.hpp"
#include "logging/logging.hpp"
#include "util/utf8.hpp"
#include "wire/base64.hpp"

namespace apis {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "apis::exec_api";

// "STDOUT[pid] " and the chunk, as text when it is UTF-8, else in Base64.
ChunkObserver output_observer(std::string_view name, pid_t pid) {
    if (!logging::enabled(logging::Level::Trace, kLogTarget)) return {};
    return [name, pid](std::span<std::uint8_t const> bytes) {
        std::string_view const text{reinterpret_cast<char const*>(bytes.data()), bytes.size()};
        if (util::is_valid_utf8(text)) {
            logging::trace(kLogTarget, "{}[{}] {}", name, pid, logging::outside(text));
        } else {
            logging::trace(kLogTarget, "{}[{}] {}", name, pid, wire::base64_encode(bytes));
        }
    };
}

// Standard input is where passwords are typed: its Trace line shows the size only.
ChunkObserver input_observer(pid_t pid) {
    if (!logging::enabled(logging::Level::Trace, kLogTarget)) return {};
    return [pid](std::span<std::uint8_t const> bytes) {
        logging::trace(kLogTarget, "STDIN[{}] {} bytes", pid, bytes.size());
    };
}

// Completes once nothing can read what is written to `input` any more: the pipe's read end is
// closed (the readiness driver reports an error), or every holder of the terminal's other side has
// gone (a hang-up).
asio::awaitable<void> readers_gone(Descriptor const& input) {
    // Already so (the readiness driver reports only changes).
    ::pollfd state{input->native_handle(), 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) != 0) co_return;
    auto [ec] = co_await input->async_wait(asio::posix::descriptor_base::wait_error,
                                           asio::as_tuple(asio::use_awaitable));
    static_cast<void>(ec);
}

asio::awaitable<void> feed_input(pid_t pid, Descriptor input, rpc::Receiver<rpc::Base64> stream) {
    using namespace asio::experimental::awaitable_operators;
    logging::trace(kLogTarget, "[{}] Spawn stdin coroutine", pid);
    {
        auto sink = readiness_sink(input, input_observer(pid));
        auto pump = [&]() -> asio::awaitable<void> { (void)co_await pump_in(stream, *sink); };
        // A child that has ended (with everything it left behind) reads nothing more: the task
        // ends then instead of holding the descriptor until the client writes or closes.
        co_await (pump() || readers_gone(input));
        input.reset();
    }  // the child's input closes here (for a terminal: this end's share of the master)
    logging::trace(kLogTarget, "[{}] STDIN is closed", pid);
    stream.close();
}

// `name` is "stdout" or "stderr"; `upper` the same in capitals.
asio::awaitable<void> forward_output(pid_t pid, Descriptor output,
                                     rpc::Sender<rpc::Base64Text> stream, std::string_view name,
                                     std::string_view upper) {
    using namespace asio::experimental::awaitable_operators;
    logging::trace(kLogTarget, "[{}] Spawn {} coroutine", pid, name);
    auto wrap = [](rpc::Base64Text chunk) { return chunk; };
    // A read that fails ends the forwarding without a word: a terminal's master fails once the
    // child and everything else on the terminal are gone.
    auto fail = [](rpc::Sender<rpc::Base64Text>&, util::Error const&) -> asio::awaitable<void> {
        co_return;
    };
    auto pump = [&]() -> asio::awaitable<PumpOutEnd> {
        co_return co_await pump_out(
            readiness_source(std::move(output), output_observer(upper, pid)), stream, wrap, fail);
    };
    // A client that closes the stream while the child is quiet ends the forwarding at once.
    auto const end = co_await (pump() || stream.closed());
    if (end.index() == 0 && std::get<0>(end) == PumpOutEnd::SourceEnded) {
        logging::trace(kLogTarget, "[{}] {} is closed", pid, upper);
    }
    logging::trace(kLogTarget, "[{}] {} loop is finished", pid, name);
    stream.release();
}

// `Ok(Some(3))`, `Ok(None)` or `Err(...)`.
std::string debug_string(util::Result<std::optional<int>> const& waited) {
    if (!waited) return "Err(" + waited.error().report() + ")";
    if (!*waited) return "Ok(None)";
    return "Ok(Some(" + std::to_string(**waited) + "))";
}

asio::awaitable<void> control_child(pid_t pid, exec::ProcessHandle handle,
                                    std::optional<exec::PtyController> pty,
                                    rpc::Receiver<ProcessCommand> control,
                                    rpc::Completer<ExitStatus> exit) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        auto next = co_await (handle.wait() || control.recv());
        if (next.index() == 0) {
            auto const& waited = std::get<0>(next);
            logging::trace(kLogTarget, "[{}] Exit status is {}", pid,
                           logging::outside(debug_string(waited)));
            ExitStatus status;
            if (waited) status.exit_code = *waited;
            logging::trace(kLogTarget, "[{}] Child is terminated {}", pid, debug_string(status));
            (void)exit.complete(status);  // lost when nobody awaits "exitCode" any more
            break;
        }
        auto& event = std::get<1>(next);
        if (!event || event->index() != 0) break;  // ended or failed: the child is left running
        auto const& command = std::get<0>(*event);
        if (std::holds_alternative<ProcessCommand::Kill>(command.kind)) {
            logging::trace(kLogTarget, "[{}] Received KILL request", pid);
            auto killed = co_await handle.kill();
            if (!killed) {
                logging::error(kLogTarget, "[{}] Failed to kill child: {}", pid,
                               killed.error().message());
            }
        } else if (std::holds_alternative<ProcessCommand::Interrupt>(command.kind)) {
            logging::trace(kLogTarget, "[{}] Received INTERRUPT request", pid);
            auto interrupted = handle.interrupt();
            if (!interrupted) {
                logging::error(kLogTarget, "[{}] Failed to interrupt child: {}", pid,
                               interrupted.error().message());
            }
        } else {
            auto const& size = std::get<ProcessCommand::Resize>(command.kind);
            logging::trace(kLogTarget, "[{}] Received resize request {}x{}", pid, size.rows,
                           size.cols);
            if (!pty) {
                logging::error(kLogTarget, "[{}] This process has not pty attached", pid);
            } else if (auto resized = pty->resize(size.rows, size.cols); !resized) {
                logging::error(kLogTarget, "[{}] Failed to resize pty: {}", pid,
                               resized.error().message());
            }
        }
    }
    control.close();
}  // the handle goes to the reaper if the child still runs; `exit` dropped: "Sudden death"

}  // namespace

void start_process_tasks(util::TaskGroup const& tasks, exec::ChildProcess child,
                         ProcessStreams streams, rpc::Completer<ExitStatus> exit) {
    pid_t const pid = child.pid;
    tasks.spawn(feed_input(pid, std::move(child.stdin_end), std::move(streams.stdin_stream)),
                "ExecApi stdin");
    tasks.spawn(forward_output(pid, std::move(child.stdout_end), std::move(streams.stdout_stream),
                               "stdout", "STDOUT"),
                "ExecApi stdout");
    if (child.stderr_end) {
        tasks.spawn(forward_output(pid, std::move(*child.stderr_end),
                                   std::move(streams.stderr_stream), "stderr", "STDERR"),
                    "ExecApi stderr");
    } else {
        streams.stderr_stream.release();
    }
    tasks.spawn(control_child(pid, std::move(child.handle), std::move(child.pty),
                              std::move(streams.control), std::move(exit)),
                "ExecApi control");
}

}  // namespace apis
