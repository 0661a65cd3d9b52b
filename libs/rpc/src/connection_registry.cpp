/*
 * Tracks a connection's in-flight requests and its streams in each direction, each under the route
 * that owns it, so that one route's work, or all of it, can be dropped at once. One mutex guards
 * every map. Removals that must abort tasks, fail sinks or terminate budgets collect that work in
 * `Removed` and run it only after the mutex is released. `TaskHandle` wraps one coroutine: it
 * starts at most once, and `abort` before the start stops it from running, while `abort` during
 * the run emits a terminal cancellation.
 */
#include "rpc/connection_registry.hpp"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "logging/logging.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;

namespace rpc {
namespace {
constexpr std::string_view kLogTarget = "rpc::registry";

// The number of tracked task bodies running at this moment, over every handle; relaxed order,
// since it is only read as a count.
std::atomic<std::size_t> g_live_tasks{0};

// `drop_route` fails a route's sinks with this and `lost` false; `drop_all` uses "Connection lost"
// with `lost` true.
FailureInfo route_closed() { return FailureInfo::request("Route closed"); }
FailureInfo connection_lost() { return FailureInfo::request("Connection lost"); }

// Removes `id` from the set of `route` in `sets` (the set itself stays).
void forget(std::unordered_map<util::Uid, std::unordered_set<util::Uid>>& sets,
            util::Uid const& route, util::Uid const& id) {
    // An unknown route does nothing; an emptied set stays in the map until its route is dropped.
    if (auto it = sets.find(route); it != sets.end()) it->second.erase(id);
}
}  // namespace

// ---------------------------------------------------------------------------------------------

void TaskHandle::start(util::TaskGroup const& group, asio::awaitable<void> task, std::string name) {
    // A handle aborted before `start` never spawns, and its awaitable is destroyed unrun; a second
    // `start` is ignored.
    if (aborted_ || started_) return;
    started_ = true;
    // The coroutine frame and the completion handler both hold this reference, so the handle
    // outlives the task.
    auto self = shared_from_this();
    // Not util::spawn: the completion handler keeps the handle, and so the signal that the
    // coroutine's cancellation state lives in, until the coroutine has completely finished; and
    // it keeps the membership that the group awaits.
    asio::co_spawn(group.executor(), tracked(self, std::move(task)),
                   asio::bind_cancellation_slot(
                       signal_.slot(), [self, member = group.join([weak = weak_from_this()] {
                           // The group reaches the handle only through a weak pointer, so its
                           // callback does nothing once the handle is gone.
                           if (auto handle = weak.lock()) handle->abort();
                       }),
                                        name = std::move(name)](std::exception_ptr error) {
                           // Only a task that ends by an exception is reported; a normal or
                           // aborted end is silent.
                           if (error) util::detail::report_task_end(name, error);
                       }));
}

asio::awaitable<void> TaskHandle::tracked(std::shared_ptr<TaskHandle> self,
                                          asio::awaitable<void> task) {
    // Covers an abort that lands after `start` but before the body first runs: the counter is
    // never touched.
    if (self->aborted_) co_return;
    g_live_tasks.fetch_add(1, std::memory_order_relaxed);
    // From here on `abort` emits the signal; before this it only sets `aborted_`, which the check
    // above sees.
    self->running_ = true;
    // Runs however the body ends, so that a finished task is never signalled.
    struct End {
        TaskHandle& handle;
        ~End() {
            handle.running_ = false;
            g_live_tasks.fetch_sub(1, std::memory_order_relaxed);
        }
    } end{*self};
    co_await std::move(task);
}

void TaskHandle::abort() noexcept {
    if (aborted_) return;
    aborted_ = true;
    // Once `End` has cleared `running_`, a late abort emits nothing.
    if (running_) signal_.emit(asio::cancellation_type::terminal);
}

std::size_t TaskHandle::live_tasks() noexcept {
    return g_live_tasks.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------

// What an operation removed, released after the lock is given up.
struct ConnectionRegistry::Removed {
    std::vector<std::shared_ptr<TaskHandle>> tasks;
    std::vector<std::unique_ptr<StreamSink>> sinks;
    std::vector<Budget> budgets;

    // Tasks are aborted first, then sinks are failed (only when `failure` is given), then budgets
    // are terminated. Clearing the vectors destroys the sinks here.
    void release(std::optional<FailureInfo> const& failure, bool lost) {
        for (auto& task : tasks) task->abort();
        for (auto& sink : sinks) {
            if (failure) sink->fail(*failure, lost);
        }
        for (auto& budget : budgets) budget.terminate();
        tasks.clear();
        sinks.clear();
        budgets.clear();
    }
};

ConnectionRegistry::ConnectionRegistry() = default;
ConnectionRegistry::~ConnectionRegistry() = default;

void ConnectionRegistry::register_request(util::Uid const& request_id,
                                          std::shared_ptr<TaskHandle> task,
                                          util::Uid const& route) {
    logging::trace(kLogTarget, "register_request {}", request_id);
    std::shared_ptr<TaskHandle> replaced;
    {
        std::lock_guard lock{mutex_};
        // On a duplicate id, the old entry is moved off its former route and replaced, and its
        // task is aborted after the lock is released.
        route_requests_[route].insert(request_id);
        auto [it, inserted] = requests_.try_emplace(request_id, Request{route, task});
        if (!inserted) {
            if (it->second.route != route) forget(route_requests_, it->second.route, request_id);
            replaced = std::exchange(it->second, Request{route, std::move(task)}).task;
        }
    }
    if (replaced) replaced->abort();
}

std::optional<ConnectionRegistry::Request> ConnectionRegistry::unregister_request(
    util::Uid const& request_id, TaskHandle const* owner) {
    logging::trace(kLogTarget, "unregister_request {}", request_id);
    std::lock_guard lock{mutex_};
    auto it = requests_.find(request_id);
    // With `owner` set, only that handle's own entry is removed, so a task that ends after its id
    // was registered anew leaves the new entry alone. `nullptr` removes whatever is there.
    if (it == requests_.end() || (owner != nullptr && it->second.task.get() != owner)) {
        return std::nullopt;
    }
    Request entry = std::move(it->second);
    requests_.erase(it);
    forget(route_requests_, entry.route, request_id);
    return entry;
}

void ConnectionRegistry::register_stream_from_remote(util::Uid const& stream_id,
                                                     util::Uid const& route,
                                                     std::unique_ptr<StreamSink> sink) {
    logging::trace(kLogTarget, "register_stream_from_remote {}", stream_id);
    // Declared before the lock, so the old sink is destroyed after the mutex is unlocked.
    std::unique_ptr<StreamSink> replaced;
    std::lock_guard lock{mutex_};
    auto [it, inserted] = from_remote_.try_emplace(stream_id, FromRemote{route, nullptr});
    // The old route loses the id only when it differs; the insert below adds it to the new route
    // in either case.
    if (!inserted && it->second.route != route) forget(route_streams_, it->second.route, stream_id);
    replaced = std::exchange(it->second, FromRemote{route, std::move(sink)}).sink;
    route_streams_[route].insert(stream_id);
}

std::optional<ConnectionRegistry::FromRemote> ConnectionRegistry::unregister_stream_from_remote(
    util::Uid const& stream_id, StreamLink const* link) {
    logging::trace(kLogTarget, "unregister_stream_from_remote {}", stream_id);
    std::lock_guard lock{mutex_};
    auto it = from_remote_.find(stream_id);
    // A stream from the remote is matched by its sink's link rather than by a task.
    if (it == from_remote_.end() || (link != nullptr && it->second.sink->link() != link)) {
        return std::nullopt;
    }
    FromRemote entry = std::move(it->second);
    from_remote_.erase(it);
    // The same id can name a stream in both directions; the route keeps it until both entries are
    // gone.
    if (!to_remote_.contains(stream_id)) forget(route_streams_, entry.route, stream_id);
    return entry;
}

void ConnectionRegistry::register_stream_to_remote(util::Uid const& stream_id,
                                                   util::Uid const& route,
                                                   std::shared_ptr<TaskHandle> task,
                                                   Budget budget) {
    logging::trace(kLogTarget, "register_stream_to_remote {}", stream_id);
    std::optional<ToRemote> replaced;
    {
        std::lock_guard lock{mutex_};
        auto it = to_remote_.find(stream_id);
        if (it != to_remote_.end()) {
            if (it->second.route != route) forget(route_streams_, it->second.route, stream_id);
            replaced = std::move(it->second);
            it->second = ToRemote{route, std::move(task), std::move(budget)};
        } else {
            to_remote_.emplace(stream_id, ToRemote{route, std::move(task), std::move(budget)});
        }
        route_streams_[route].insert(stream_id);
    }
    // Aborted outside the lock; the old entry, with its budget, is destroyed when `replaced`
    // leaves scope.
    if (replaced) replaced->task->abort();  // its budget terminates as it goes
}

std::optional<ConnectionRegistry::ToRemote> ConnectionRegistry::unregister_stream_to_remote(
    util::Uid const& stream_id, TaskHandle const* owner) {
    logging::trace(kLogTarget, "unregister_stream_to_remote {}", stream_id);
    std::lock_guard lock{mutex_};
    auto it = to_remote_.find(stream_id);
    if (it == to_remote_.end() || (owner != nullptr && it->second.task.get() != owner)) {
        return std::nullopt;
    }
    ToRemote entry = std::move(it->second);
    to_remote_.erase(it);
    if (!from_remote_.contains(stream_id)) forget(route_streams_, entry.route, stream_id);
    return entry;
}

std::size_t ConnectionRegistry::stream_count() {
    std::lock_guard lock{mutex_};
    // An id that has entries in both directions counts twice.
    return from_remote_.size() + to_remote_.size();
}

bool ConnectionRegistry::resume_stream(util::Uid const& stream_id, std::uint32_t count) {
    logging::trace(kLogTarget, "resume_stream {}", stream_id);
    std::lock_guard lock{mutex_};
    auto it = to_remote_.find(stream_id);
    if (it == to_remote_.end()) return false;
    // Each `StreamNext` adds `count` permits; false means the stream is unknown, and the credit is
    // dropped.
    it->second.budget.add(count);
    return true;
}

std::optional<Verdict> ConnectionRegistry::deliver(util::Uid const& stream_id,
                                                   boost::json::value const& item) {
    std::lock_guard lock{mutex_};
    auto it = from_remote_.find(stream_id);
    if (it == from_remote_.end()) return std::nullopt;
    // `accept` runs with the mutex held.
    return it->second.sink->accept(item);
}

// The caller holds `mutex_`. Ids in a route's set whose entry is already gone are skipped. For a
// stream id, both directions are removed: the sink, and the task with its budget.
void ConnectionRegistry::drop_route_locked(util::Uid const& route, Removed& removed) {
    if (auto it = route_requests_.find(route); it != route_requests_.end()) {
        for (auto const& id : it->second) {
            if (auto request = requests_.find(id); request != requests_.end()) {
                removed.tasks.push_back(std::move(request->second.task));
                requests_.erase(request);
            }
        }
        route_requests_.erase(it);
    }
    if (auto it = route_streams_.find(route); it != route_streams_.end()) {
        for (auto const& id : it->second) {
            if (auto from = from_remote_.find(id); from != from_remote_.end()) {
                removed.sinks.push_back(std::move(from->second.sink));
                from_remote_.erase(from);
            }
            if (auto to = to_remote_.find(id); to != to_remote_.end()) {
                removed.tasks.push_back(std::move(to->second.task));
                removed.budgets.push_back(std::move(to->second.budget));
                to_remote_.erase(to);
            }
        }
        route_streams_.erase(it);
    }
}

void ConnectionRegistry::drop_route(util::Uid const& route) {
    logging::trace(kLogTarget, "drop_route {}", route);
    Removed removed;
    {
        std::lock_guard lock{mutex_};
        drop_route_locked(route, removed);
    }
    // For example, a route with one call and one stream to the remote aborts both tasks and
    // terminates one budget; no sinks are failed with "Connection lost" here.
    removed.release(route_closed(), false);
}

void ConnectionRegistry::drop_all() {
    Removed removed;
    {
        std::lock_guard lock{mutex_};
        std::unordered_set<util::Uid> routes;
        // The routes are gathered first, because `drop_route_locked` erases entries from the maps
        // being walked.
        for (auto const& [route, ids] : route_requests_) routes.insert(route);
        for (auto const& [route, ids] : route_streams_) routes.insert(route);
        for (auto const& route : routes) {
            logging::trace(kLogTarget, "drop_route {}", route);
            drop_route_locked(route, removed);
        }
    }
    // `lost` true tells each sink that the whole connection is gone, not just one route.
    removed.release(connection_lost(), true);
}

}  // namespace rpc
