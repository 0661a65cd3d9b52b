#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/value.hpp>

#include "rpc/budget.hpp"
#include "rpc/protocol.hpp"
#include "rpc/serialization_context.hpp"
#include "util/task_group.hpp"
#include "util/uid.hpp"

namespace rpc {

/// The abort handle of one task of a connection (a call, or a stream's consumer or forwarding
/// task). Aborting emits the task's cancellation signal, which stops it at its next wait point;
/// a task aborted before it started never starts. All members are called on the connection's
/// strand (the executor the task runs on).
class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
public:
    /// Starts `task` on the executor of `group`, which awaits it (named `name` for the log of an
    /// escaping exception), unless the handle was aborted already. At most once.
    void start(util::TaskGroup const& group, boost::asio::awaitable<void> task, std::string name);
    /// Stops the task at its next wait point, or keeps it from starting. Idempotent.
    void abort() noexcept;
    [[nodiscard]] bool aborted() const noexcept { return aborted_; }

    /// Tasks of every connection started through a handle that have not ended yet; for tests and
    /// diagnostics.
    [[nodiscard]] static std::size_t live_tasks() noexcept;

private:
    static boost::asio::awaitable<void> tracked(std::shared_ptr<TaskHandle> self,
                                                boost::asio::awaitable<void> task);

    boost::asio::cancellation_signal signal_;
    bool started_ = false;
    bool running_ = false;  // between the start of the task's body and its end
    bool aborted_ = false;
};

/// Calls in flight and open streams of one connection, by identifier and grouped by the caller's
/// route address. Thread safety: members hold the registry's mutex briefly, never across a
/// suspension. Operations that abort tasks run on the connection's strand. Every operation but
/// `deliver` logs at Trace, target `rpc::registry`.
class ConnectionRegistry {
public:
    /// A call in flight: the caller's route and the call task.
    struct Request {
        util::Uid route;
        std::shared_ptr<TaskHandle> task;
    };
    /// A stream the remote feeds: releasing the sink ends it for the local consumer.
    struct FromRemote {
        util::Uid route;
        std::unique_ptr<StreamSink> sink;
    };
    /// A stream this side feeds: its forwarding task and the credit the remote granted.
    struct ToRemote {
        util::Uid route;
        std::shared_ptr<TaskHandle> task;
        Budget budget;
    };

    ConnectionRegistry();
    ~ConnectionRegistry();
    ConnectionRegistry(ConnectionRegistry const&) = delete;
    ConnectionRegistry& operator=(ConnectionRegistry const&) = delete;

    /// Records a running call. An older call under the same identifier is replaced and aborted.
    void register_request(util::Uid const& request_id, std::shared_ptr<TaskHandle> task,
                          util::Uid const& route);
    /// Forgets a call and returns its entry. With `owner`, only the entry of that task.
    [[nodiscard]] std::optional<Request> unregister_request(util::Uid const& request_id,
                                                            TaskHandle const* owner = nullptr);
    /// Records a stream whose items the remote sends. An older one under the same identifier is
    /// released.
    void register_stream_from_remote(util::Uid const& stream_id, util::Uid const& route,
                                     std::unique_ptr<StreamSink> sink);
    /// Forgets a stream from the remote and returns its entry. With `link`, only the stream with
    /// that link.
    [[nodiscard]] std::optional<FromRemote> unregister_stream_from_remote(
        util::Uid const& stream_id, StreamLink const* link = nullptr);
    /// Records a stream that this side sends. An older one under the same identifier has its task
    /// aborted and its budget released.
    void register_stream_to_remote(util::Uid const& stream_id, util::Uid const& route,
                                   std::shared_ptr<TaskHandle> task, Budget budget);
    /// Forgets a stream to the remote and returns its entry. With `owner`, only the entry of
    /// that task.
    [[nodiscard]] std::optional<ToRemote> unregister_stream_to_remote(
        util::Uid const& stream_id, TaskHandle const* owner = nullptr);
    /// Streams registered in either direction.
    [[nodiscard]] std::size_t stream_count();
    /// Adds `count` permits to the budget of the stream to the remote `stream_id`; false when
    /// there is no such stream.
    bool resume_stream(util::Uid const& stream_id, std::uint32_t count);
    /// Hands `item` to the sink of the stream from the remote `stream_id` (under the lock; the
    /// sink never waits) and returns its verdict, or nothing when there is no such stream.
    [[nodiscard]] std::optional<Verdict> deliver(util::Uid const& stream_id,
                                                 boost::json::value const& item);
    /// Aborts every call and forwarding task of `route`, releases its sinks (their consumers
    /// receive the failure "Route closed" after the buffered events) and budgets, and forgets it.
    void drop_route(util::Uid const& route);
    /// Ends the work of every route as `drop_route` does, the consumers receiving the failure
    /// "Connection lost" and no longer sending anything. Used when the connection ends.
    void drop_all();

private:
    struct Removed;
    void drop_route_locked(util::Uid const& route, Removed& removed);

    std::mutex mutex_;
    std::unordered_map<util::Uid, Request> requests_;
    std::unordered_map<util::Uid, std::unordered_set<util::Uid>> route_requests_;
    std::unordered_map<util::Uid, FromRemote> from_remote_;
    std::unordered_map<util::Uid, ToRemote> to_remote_;
    std::unordered_map<util::Uid, std::unordered_set<util::Uid>> route_streams_;
};

}  // namespace rpc
