/*
 * Serves the "watch" and "watchRecursively" calls. It reads a path and an event stream from the
 * call's arguments, converts the path to a local one and asks the watcher for a subscription on
 * the blocking thread pool. The call completes as soon as the subscription exists; a forwarding
 * task spawned into the call's task group then keeps the events coming. That task turns each
 * watcher event into a ProtocolEvent and sends it to the client. It stops when the client closes
 * the stream, a send fails or the subscription runs out. Events for the daemon's own log file
 * names, and for paths the protocol cannot carry, are dropped.
 */
#include "apis/watch/watch_api.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "apis/fs/fs_codec.hpp"
#include "blocking_job.hpp"
#include "logging/logging.hpp"
#include "rpc/channels.hpp"
#include "take_args.hpp"
#include "util/utf8.hpp"
#include "watch_codec.hpp"

namespace apis {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "apis::watch_api";

// Follows symlinks, and returns false when stat fails, for example when the path has already gone
// by the time the event is sent.
bool is_directory_now(std::filesystem::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Forwards the subscription's events to the client until it closes the stream, the stream
// refuses an event, or the watcher stops.
asio::awaitable<void> forward(std::shared_ptr<watch::Subscription> subscription,
                              rpc::Sender<ProtocolEvent> stream, std::string path) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        // Waits for whichever comes first, the next event or the client closing the stream; the
        // other wait is cancelled. Index 1 of the result means the stream closed first.
        auto next = co_await (subscription->next() || stream.closed());
        if (next.index() == 1) {
            logging::trace(kLogTarget,
                           "[WatchApi#watch {}] stream is closed by the client, cancelling "
                           "subscription",
                           logging::outside(path));
            break;
        }
        auto& event = std::get<0>(next);
        // An empty event means the subscription has no more events to give.
        if (!event) {
            logging::trace(kLogTarget, "Subscription is exhausted, probably Watcher is terminated");
            break;
        }
        auto const name = util::to_utf8_lossy(event->path.filename().native());
        // Log file names are skipped, so the daemon's own log writes in a watched directory never
        // reach the client as events.
        if (!name.empty() && is_own_log_name(name)) continue;
        auto protocol_path = fs::from_local_path(event->path);
        if (!protocol_path) continue;  // a path the protocol cannot carry is left out
        // Any event kind other than Dirty is sent as Deleted, with is_directory left false.
        ProtocolEvent out{ProtocolEvent::Kind::Deleted, std::move(*protocol_path), false};
        if (event->kind == watch::WatchEvent::Kind::Dirty) {
            out.kind = ProtocolEvent::Kind::Dirty;
            // Whether the path is a directory is checked when the event is sent, not when it
            // happened, so a path that vanished in between reports false.
            out.is_directory = is_directory_now(event->path);
        }
        logging::trace(kLogTarget, "[WatchApi#watch {}] Send {} to client", logging::outside(path),
                       logging::outside(debug_string(out)));
        auto sent = co_await stream.send(std::move(out));
        if (!sent) {
            logging::trace(kLogTarget,
                           "[WatchApi#watch {}] Failed to send event because stream is closed, "
                           "cancelling subscription",
                           logging::outside(path));
            break;
        }
    }
    // Every exit from the loop reaches this release of the stream.
    stream.release();
}

// Argument errors come back at once, before any subscription is attempted. Otherwise the returned
// PendingCall owns copies of everything the coroutine needs: the task group, the watcher, the
// executor, the mode, the local path and the stream.
util::Result<rpc::PendingCall> watch_method(rpc::Arguments& args, util::TaskGroup const& tasks,
                                            std::shared_ptr<watch::Watcher> const& watcher,
                                            asio::thread_pool::executor_type blocking,
                                            watch::WatchMode mode) {
    // Takes "path" first and then "stream"; the first argument that fails to decode becomes the
    // call's error.
    auto a = take_args<fs::ProtocolPath, rpc::Sender<ProtocolEvent>>(args, {"path", "stream"});
    if (!a) return a.error();
    auto [protocol_path, stream] = std::move(*a);
    auto local = fs::to_local_path(protocol_path);
    logging::trace(
        kLogTarget, "{} {}",
        mode == watch::WatchMode::Recursive ? "WatchApi#watch_recursively" : "WatchApi#watch",
        logging::outside(local.native()));
    return rpc::PendingCall{
        [tasks, watcher, blocking, mode, local = std::move(local),
         stream = std::move(stream)]() mutable -> asio::awaitable<util::Result<rpc::Unit>> {
            // Named, not a temporary inside the co_await: GCC 12 mishandles copying captures there.
            auto subscribe = [watcher, local,
                              mode]() -> util::Result<std::shared_ptr<watch::Subscription>> {
                // Runs on the blocking executor, through job at the co_await below, so a slow
                // subscribe does not hold up the caller's executor.
                auto subscription = watcher->watch(local, mode);
                if (!subscription) return subscription.error();
                // The subscription is put in a shared_ptr so it can be handed over to the spawned
                // forward task.
                return std::make_shared<watch::Subscription>(std::move(*subscription));
            };
            auto subscribed = co_await job(blocking, std::move(subscribe));
            if (!subscribed) {
                // When subscribing fails, the stream is released, no forwarding task is started
                // and the watcher's error becomes the call's result.
                stream.release();
                co_return subscribed.error();
            }
            // The forward task belongs to the call's task group and keeps running after this call
            // returns Unit; it receives its own copy of the path text for its log lines.
            tasks.spawn(forward(std::move(*subscribed), std::move(stream), local.native()),
                        "WatchApi forwarding");
            co_return rpc::Unit{};
        }};
}

}  // namespace

// Both method names share watch_method and differ only in the WatchMode they pass. Any other name
// goes to unknown_method.
util::Result<rpc::PendingCall> WatchApi::call(rpc::ServiceCall call) const {
    rpc::Arguments args{call.args, call.scope};
    if (call.method == "watch") {
        return watch_method(args, call.tasks, watcher_, blocking_, watch::WatchMode::Flat);
    }
    if (call.method == "watchRecursively") {
        return watch_method(args, call.tasks, watcher_, blocking_, watch::WatchMode::Recursive);
    }
    return rpc::unknown_method(call);
}

}  // namespace apis
