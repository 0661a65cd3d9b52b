#include "rpc/executor.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "rpc/codec.hpp"
#include "rpc/connection_registry.hpp"
#include "rpc/protocol.hpp"
#include "rpc/serialization_context.hpp"
#include "util/task.hpp"
#include "util/task_group.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace rpc {
namespace {

constexpr std::string_view kLogTarget = "rpc::executor";
// How long the tasks of an ended connection may take to end by themselves before they are
// cancelled: enough to hand the end of their streams on and clean up.
constexpr auto kSettleTime = std::chrono::milliseconds(500);
constexpr std::string_view kOverflowText =
    "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention";

using Outgoing = util::QueueSender<TransportMessage>;

// The handlers of a std::visit, one per alternative.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// What every task of one connection needs. Holds no end of the outgoing queue: tasks that send
// get a copy of their own, so that the queue closes once they are gone.
struct Shared {
    util::Uid own_address;
    std::shared_ptr<ConnectionRegistry> registry;
    // Every task of the connection: calls and stream tasks join it, services spawn into it.
    util::TaskGroup tasks;
    Budget calls;  // free call slots, kMaxCallsInFlight at first
    // What the buffers of the connection's streams from the remote hold.
    std::shared_ptr<BufferGauge> buffered;
};
using SharedPtr = std::shared_ptr<Shared const>;

// One of the connection's call slots, given back when the call's task ends, however it ends (a
// parameter of the task, so that a task destroyed before it ran gives it back too).
class CallSlot {
public:
    explicit CallSlot(SharedPtr shared) : shared_(std::move(shared)) {}
    CallSlot(CallSlot&&) noexcept = default;
    CallSlot& operator=(CallSlot&&) = delete;
    ~CallSlot() {
        if (shared_) shared_->calls.add(1);
    }

private:
    SharedPtr shared_;
};

// A stream registered but whose task has not started yet: it starts once the message that names
// the stream has been queued, so that a credit the remote sends right after that message finds
// the stream registered, and the stream's first message cannot overtake the one naming it.
struct HeldTask {
    bool from_remote = false;
    util::Uid id;
    std::shared_ptr<TaskHandle> handle;
    asio::awaitable<void> task;
    std::string name;
};
using HeldTasks = std::vector<HeldTask>;

std::string id_list(NewStreams const& streams) {
    std::string text = "[";
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (i > 0) text += ", ";
        text += stream_id(streams[i]).view();
    }
    return text + "]";
}

// The body of the consumer task of a stream from the remote.
asio::awaitable<void> consumer_task(std::shared_ptr<ConnectionRegistry> registry, ConsumerEnv env,
                                    std::unique_ptr<StreamConsumer> consumer) {
    ConsumerEnv const ids{env.stream_id, env.own_address, env.route, {}};
    co_await consumer->run(std::move(env));
    // Only this stream's entry: the identifier may have been registered anew meanwhile.
    (void)registry->unregister_stream_from_remote(ids.stream_id, consumer->link());
    co_await consumer->send_closed(ids);
}

void register_streams(SharedPtr const& shared, util::Uid const& route, NewStreams streams,
                      Outgoing const& outgoing, HeldTasks* held);

// Ends held streams whose naming message could not be queued: the connection is gone. A stream
// to the remote never starts; the consumer of a stream from the remote still runs, to hand the
// failure to its service.
void drop_held(Shared const& shared, HeldTasks& held) {
    for (auto& h : held) {
        if (h.from_remote) {
            if (auto entry = shared.registry->unregister_stream_from_remote(h.id)) {
                entry->sink->fail(FailureInfo::request("Connection lost"), true);
            }
            h.handle->start(shared.tasks, std::move(h.task), h.name);
        } else {
            h.handle->abort();
            (void)shared.registry->unregister_stream_to_remote(h.id, h.handle.get());
        }
    }
    held.clear();
}

// The forwarding task of a stream to the remote: one message per permit of its budget.
asio::awaitable<void> forwarding_task(SharedPtr shared, util::Uid route, util::Uid id,
                                      std::unique_ptr<StreamSource> source, BudgetRef budget,
                                      Outgoing outgoing, TaskHandle const* self) {
    while (true) {
        if (logging::enabled(logging::Level::Trace, kLogTarget)) {
            logging::trace(kLogTarget, "Withdrawing budget for stream {}, {} available", id,
                           budget.available());
        }
        if (!co_await budget.acquire()) break;
        auto element = co_await source->next();
        if (auto* item = std::get_if<SourceItem>(&element)) {
            HeldTasks held;
            register_streams(shared, route, std::move(item->streams), outgoing, &held);
            // Messages are built in statements of their own: GCC 12 mishandles aggregate
            // temporaries in an expression that also suspends.
            auto message = item->plain_text && item->value.is_string()
                               ? wrap_plain_stream_data(shared->own_address, route, id,
                                                        item->value.get_string())
                               : wrap_envelope(shared->own_address, route,
                                               StreamData{id, std::move(item->value)});
            bool const sent = co_await outgoing.send(std::move(message));
            if (!sent) {
                drop_held(*shared, held);
                break;
            }
            for (auto& h : held) h.handle->start(shared->tasks, std::move(h.task), h.name);
            continue;
        }
        StreamClosed closed{id, std::nullopt};
        if (auto* failure = std::get_if<FailureInfo>(&element)) {
            closed.error = std::move(*failure);
        } else if (auto* error = std::get_if<util::Error>(&element)) {
            closed.error = FailureInfo::request(error->report());
        }
        auto message = wrap_envelope(shared->own_address, route, std::move(closed));
        (void)co_await outgoing.send(std::move(message));
        break;
    }
    // The entry's budget is released with it; the task it names is this one, which ends now.
    (void)shared->registry->unregister_stream_to_remote(id, self);
}

// Registers `streams` for `route` and starts their tasks, or, with `held`, leaves the tasks to
// the caller to start once the message naming the streams is queued.
void register_streams(SharedPtr const& shared, util::Uid const& route, NewStreams streams,
                      Outgoing const& outgoing, HeldTasks* held) {
    for (auto& stream : streams) {
        HeldTask task;
        task.handle = std::make_shared<TaskHandle>();
        if (auto* from = std::get_if<StreamFromRemote>(&stream)) {
            task.from_remote = true;
            task.id = from->id;
            task.name = fmt::format("consumer of stream {}", from->id);
            from->sink->count_in(shared->buffered);
            shared->registry->register_stream_from_remote(from->id, route, std::move(from->sink));
            task.task = consumer_task(shared->registry,
                                      ConsumerEnv{from->id, shared->own_address, route, outgoing},
                                      std::move(from->consumer));
        } else {
            auto& to = std::get<StreamToRemote>(stream);
            task.id = to.id;
            task.name = fmt::format("forwarding of stream {}", to.id);
            Budget budget;
            auto budget_ref = budget.ref();
            shared->registry->register_stream_to_remote(to.id, route, task.handle,
                                                        std::move(budget));
            task.task = forwarding_task(shared, route, to.id, std::move(to.source),
                                        std::move(budget_ref), outgoing, task.handle.get());
        }
        if (held != nullptr) {
            held->push_back(std::move(task));
        } else {
            task.handle->start(shared->tasks, std::move(task.task), task.name);
        }
    }
}

struct CallInfo {
    std::string service;
    std::string method;
    util::Uid request_id;
    util::Uid route;
};

// Runs one call and sends its result or failure.
asio::awaitable<void> call_task(SharedPtr shared, CallInfo info, PendingCall pending,
                                Outgoing outgoing, TaskHandle const* self, CallSlot) {
    auto outcome = co_await pending.run();
    (void)shared->registry->unregister_request(info.request_id, self);
    if (self->aborted()) co_return;  // a cancelled call sends nothing
    util::Error error;
    if (outcome) {
        boost::json::value value;
        StreamScope scope;
        auto encoded = outcome->encode(value, &scope);
        auto streams = scope.take();
        if (encoded) {
            if (logging::enabled(logging::Level::Trace, kLogTarget)) {
                logging::trace(kLogTarget, "Call to {}/{} succeeds, result: {}",
                               logging::outside(info.service), logging::outside(info.method),
                               to_json_text(value));
            }
            HeldTasks held;
            register_streams(shared, info.route, std::move(streams), outgoing, &held);
            auto message = wrap_envelope(shared->own_address, info.route,
                                         CallResult{info.request_id, std::move(value)});
            if (co_await outgoing.send(std::move(message))) {
                for (auto& h : held) h.handle->start(shared->tasks, std::move(h.task), h.name);
            } else {
                drop_held(*shared, held);
            }
            co_return;
        }
        // The registrations made before the failure are released with `streams`.
        error = encoded.error().context("failed to serialize return value");
    } else {
        error = outcome.error();
    }
    if (logging::enabled(logging::Level::Trace, kLogTarget)) {
        logging::trace(kLogTarget, "Call to {}/{} has failed: {}", logging::outside(info.service),
                       logging::outside(info.method), error.shown_report());
    }
    auto report = error.report();
    auto message = wrap_envelope(shared->own_address, info.route,
                                 Failure{info.request_id, FailureInfo::request(report)});
    (void)co_await outgoing.send(std::move(message));
}

class Executor {
public:
    Executor(SharedPtr shared, Outgoing outgoing, std::shared_ptr<ServiceRegistry const> services)
        : shared_(std::move(shared)),
          outgoing_(std::move(outgoing)),
          services_(std::move(services)) {}

    // False when a message of the executor's own found the outgoing queue closed.
    asio::awaitable<bool> handle(util::Uid const& route, RpcMessage message) {
        auto const handlers = Overloaded{
            [&](CallRequest& call) { return handle_call(route, std::move(call)); },
            [&](StreamData& data) { return handle_data(route, data); },
            [&](StreamClosed& closed) {
                handle_closed(std::move(closed));
                return done();
            },
            [&](StreamNext& next) {
                logging::trace(kLogTarget, "Resuming stream {}", next.stream_id);
                (void)shared_->registry->resume_stream(next.stream_id, next.count);
                return done();
            },
            [&](Cancel& cancel) {
                if (auto entry = shared_->registry->unregister_request(cancel.request_id)) {
                    entry->task->abort();
                    logging::trace(kLogTarget, "Request {} is cancelled", cancel.request_id);
                }
                return done();
            },
            // Results and failures are what this side sends, never what it is sent.
            [&](auto& other) {
                RpcMessage const unsupported{std::move(other)};
                logging::error(kLogTarget, "Unsupported RpcMessage: {}",
                               logging::outside_cut(debug_string(unsupported)));
                return done();
            },
        };
        auto handling = std::visit(handlers, message);
        co_return co_await std::move(handling);
    }

private:
    static asio::awaitable<bool> done() { co_return true; }

    // Callers build `message` in a statement of its own (see forwarding_task).
    asio::awaitable<bool> send(util::Uid const& route, RpcMessage message) {
        auto envelope = wrap_envelope(shared_->own_address, route, std::move(message));
        co_return co_await outgoing_.send(std::move(envelope));
    }

    asio::awaitable<bool> handle_call(util::Uid const& route, CallRequest call) {
        // While every slot is taken, nothing more is read from the client.
        if (auto const slots = shared_->calls.ref(); !slots.try_acquire()) {
            bool const taken = co_await slots.acquire();
            if (!taken) co_return false;
        }
        CallSlot slot{shared_};
        CallInfo info{call.service, call.method, call.request_id, route};
        auto dispatched =
            services_->dispatch(std::move(call.service), std::move(call.method), call.request_id,
                                route, std::move(call.args), shared_->tasks);
        if (dispatched && !dispatched->streams.empty() &&
            shared_->registry->stream_count() + dispatched->streams.size() > kMaxOpenStreams) {
            // The call and the streams its arguments named are released unstarted.
            dispatched = util::Error{
                fmt::format("Too many open streams on this connection, at most {} are allowed",
                            kMaxOpenStreams)};
        }
        if (!dispatched) {
            if (logging::enabled(logging::Level::Warn, kLogTarget)) {
                logging::warn(kLogTarget, "Call to {}/{} has failed: {}",
                              logging::outside_cut(info.service), logging::outside_cut(info.method),
                              dispatched.error().shown_report(logging::kShownBytes));
            }
            auto report = dispatched.error().report();
            RpcMessage failure = Failure{info.request_id, FailureInfo::request(report)};
            co_return co_await send(route, std::move(failure));
        }
        logging::trace(kLogTarget, "Request {} Executing call to {}/{}", info.request_id,
                       logging::outside(info.service), logging::outside(info.method));
        register_streams(shared_, route, std::move(dispatched->streams), outgoing_, nullptr);
        auto handle = std::make_shared<TaskHandle>();
        auto name =
            fmt::format("call {} to {}/{}", info.request_id, logging::outside_cut(info.service),
                        logging::outside_cut(info.method));
        // Recorded before it starts, so that a call that ends at once leaves no stale record.
        shared_->registry->register_request(info.request_id, handle, route);
        handle->start(shared_->tasks,
                      call_task(shared_, std::move(info), std::move(dispatched->call), outgoing_,
                                handle.get(), std::move(slot)),
                      std::move(name));
        co_return true;
    }

    asio::awaitable<bool> handle_data(util::Uid const& route, StreamData const& data) {
        auto const& id = data.stream_id;
        auto verdict = shared_->registry->deliver(id, data.data);
        if (!verdict) {
            logging::trace(kLogTarget, "No stream registered for id {}", id);
            co_return true;
        }
        switch (verdict->kind) {
            case Verdict::Kind::Accepted:
                if (logging::enabled(logging::Level::Trace, kLogTarget)) {
                    logging::trace(kLogTarget, "Accepted message to {}, registered new streams: {}",
                                   id, id_list(verdict->streams));
                }
                register_streams(shared_, route, std::move(verdict->streams), outgoing_, nullptr);
                // While the buffers hold too much, nothing more is read from the client.
                if (shared_->buffered->over()) co_await BufferGauge::within(shared_->buffered);
                co_return true;
            case Verdict::Kind::ReceiverGone:
                logging::trace(kLogTarget, "Receiver [{}] is dead, dropping rpc message", id);
                (void)shared_->registry->unregister_stream_from_remote(id);
                co_return true;
            case Verdict::Kind::BufferFull: {
                logging::warn(kLogTarget, "Receiver's buffer is overflown, closing stream {}", id);
                auto failure = FailureInfo::request(std::string{kOverflowText});
                close_from_remote(id, failure);
                RpcMessage closed = StreamClosed{id, std::move(failure)};
                co_return co_await send(route, std::move(closed));
            }
            case Verdict::Kind::DecodeFailed: {
                logging::error(kLogTarget, "Deserialization error: {}",
                               verdict->error.shown_report(logging::kShownBytes));
                auto report = verdict->error.report();
                auto failure = FailureInfo::request(std::move(report));
                close_from_remote(id, failure);
                RpcMessage closed = StreamClosed{id, std::move(failure)};
                co_return co_await send(route, std::move(closed));
            }
        }
        co_return true;
    }

    // Ends a stream from the remote that failed on arrival. The service learns of the failure
    // too, after the items already buffered, so that it does not take the stream as complete.
    void close_from_remote(util::Uid const& id, FailureInfo const& failure) {
        if (auto entry = shared_->registry->unregister_stream_from_remote(id)) {
            entry->sink->fail(failure);
        }
    }

    void handle_closed(StreamClosed closed) {
        auto const& id = closed.stream_id;
        if (auto entry = shared_->registry->unregister_stream_from_remote(id)) {
            if (closed.error) entry->sink->fail(std::move(*closed.error));
            entry.reset();  // releasing the sink ends the stream for its consumer
            logging::trace(kLogTarget, "Stream {} is closed", id);
            return;
        }
        if (auto entry = shared_->registry->unregister_stream_to_remote(id)) {
            entry->task->abort();
            entry.reset();  // terminates the budget
            logging::trace(kLogTarget, "Stream {} is closed", id);
            return;
        }
        logging::trace(kLogTarget, "No stream registered for id {}", id);
    }

    SharedPtr shared_;
    Outgoing outgoing_;
    std::shared_ptr<ServiceRegistry const> services_;
};

// Ends the work of every route if the executor ends by an exception.
struct EndOfConnection {
    std::shared_ptr<ConnectionRegistry> registry;
    ~EndOfConnection() { registry->drop_all(); }
};

// Takes the client's messages until the incoming queue ends, or until a message of the
// executor's own finds the outgoing queue closed.
asio::awaitable<void> take_messages(ConnectionRegistry& registry, Executor& executor,
                                    util::QueueReceiver<TransportMessage>& incoming) {
    while (true) {
        auto message = co_await incoming.recv();
        if (!message) {
            logging::trace(kLogTarget, "Receiver job shut down");
            co_return;
        }
        if (logging::enabled(logging::Level::Trace, kLogTarget)) {
            logging::trace(kLogTarget, "Received {}", logging::outside(debug_string(*message)));
        }
        if (auto* closed = std::get_if<RouteClosed>(&*message)) {
            registry.drop_route(closed->address);
            logging::trace(kLogTarget, "Route {} is closed", closed->address);
        } else if (auto* envelope = std::get_if<Envelope>(&*message)) {
            auto rpc_message = decode_rpc_message(envelope->payload);
            if (!rpc_message) {
                logging::error(kLogTarget, "Failed to deserialize message: {}",
                               rpc_message.error().shown_report(logging::kShownBytes));
                continue;
            }
            if (!co_await executor.handle(envelope->origin, std::move(*rpc_message))) co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> run_executor(util::Uid own_address, Transport transport,
                                   std::shared_ptr<ServiceRegistry const> services) {
    // Cancellation (the connection's stop) ends the taking of messages; the clean-up below still
    // runs and waits.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto registry = std::make_shared<ConnectionRegistry>();
    EndOfConnection const end{registry};
    util::TaskGroup const tasks{co_await asio::this_coro::executor};
    Budget calls;
    calls.add(kMaxCallsInFlight);
    auto shared =
        std::make_shared<Shared const>(Shared{own_address, registry, tasks, std::move(calls),
                                              std::make_shared<BufferGauge>(kStreamBufferBytes)});
    {
        Executor executor{shared, std::move(transport.outgoing), std::move(services)};
        try {
            co_await take_messages(*registry, executor, transport.incoming);
        } catch (boost::system::system_error const& e) {
            if (e.code() != asio::error::operation_aborted) throw;
        }
    }
    // The executor's own sending end is gone with it; the tasks' ends go with the tasks. Calls
    // and forwarding tasks are aborted by the registry, and the services' tasks and the consumers
    // of streams learn from their streams that the connection is lost. What still runs after
    // kSettleTime (a wait that no stream ends: for a lock, for a pipe's writer, for a service
    // that does not read its stream) is cancelled. Nothing of the connection outlives this
    // frame.
    transport.incoming.close();
    registry->drop_all();
    co_await (tasks.wait() || util::sleep(kSettleTime));
    tasks.cancel();
    co_await tasks.wait();
}

}  // namespace rpc
