/*
 * A scripted rpc::Service for tests that dispatches on the method name: each branch takes its
 * named arguments at once and returns a PendingCall whose coroutine yields the result later.
 * Branches that stream spawn producer or consumer tasks on the connection's task group through
 * start, which counts them in the shared State; counted lowers that count again when a task's
 * frame goes away. The State is shared by pointer between the tests and every call, and every
 * field the tests read is touched only under its mutex. The Codec for Pair lets one result carry
 * two receivers as an object.
 */
#pragma once

// A service for tests only: returns values, channels and deferred values, consumes client
// streams and fails on demand. Tasks it starts run on the call's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/channels.hpp"
#include "rpc/codec.hpp"
#include "rpc/deferred.hpp"
#include "rpc/service.hpp"
#include "util/lifetime.hpp"
#include "util/task.hpp"
#include "util/task_group.hpp"

namespace test_rpc {

inline constexpr std::string_view kServiceName = "test.Service";

/// What the service saw, for the tests to look at. Guarded by `mutex`.
struct State {
    std::mutex mutex;
    std::vector<std::string> events;  // per consumed stream: "item:x", "failure:<text>", "end"
    int running_tasks = 0;            // producer and consumer tasks of the service still alive
    int waits_dropped = 0;            // "wait" calls that ended without finishing
    // Receivers parked by "hold", keyed by name and never read; a second "hold" under the same
    // name replaces the first, dropping the first receiver.
    std::map<std::string, rpc::Receiver<std::string>> held;
    util::Lifetime release;  // ends every "wait"

    void record(std::string event) {
        std::lock_guard lock{mutex};
        events.push_back(std::move(event));
    }
    // Returns a copy, so a test can inspect events without holding the lock while the service
    // keeps recording.
    std::vector<std::string> snapshot() {
        std::lock_guard lock{mutex};
        return events;
    }
    int tasks() {
        std::lock_guard lock{mutex};
        return running_tasks;
    }
};

/// Two receivers in one record.
struct Pair {
    std::shared_ptr<rpc::Receiver<std::uint32_t>> first;
    std::shared_ptr<rpc::Receiver<std::uint32_t>> second;
};

}  // namespace test_rpc

// Only encoding is provided. Both pointers are dereferenced, so each Pair must have first and
// second set; "twoStreams" and "sameTwice" always set both.
template <>
struct rpc::Codec<test_rpc::Pair> {
    static util::Result<void> encode(test_rpc::Pair const& p, boost::json::value& out,
                                     rpc::StreamScope* scope) {
        return rpc::ObjectWriter{out, 2, scope}
            .field("first", *p.first)
            .field("second", *p.second)
            .finish();
    }
};

namespace test_rpc {

class TestService final : public rpc::Service {
public:
    explicit TestService(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Arguments are taken before any coroutine exists. The first missing or mistyped one returns
    // its error at once, so no PendingCall is made and no task starts. Values are moved or copied
    // into the lambdas because the coroutine runs after this call returns.
    util::Result<rpc::PendingCall> call(rpc::ServiceCall call) const override {
        namespace asio = boost::asio;
        rpc::Arguments args{call.args, call.scope};
        // Each lambda holds its own copy of the pointer, so State outlives the service for as long
        // as a pending call or task needs it.
        auto state = state_;
        auto tasks = call.tasks;  // the connection's: what the service starts ends with it
        if (call.method == "echo") {
            auto value = args.take<boost::json::value>("value");
            if (!value) return value.error();
            return rpc::PendingCall{
                [v = std::move(*value)]() -> asio::awaitable<boost::json::value> { co_return v; }};
        }
        if (call.method == "settle") {
            // Answers after every handler queued before it, and those they queue in turn for a
            // while, have run: on one thread, what could have happened has happened.
            return rpc::PendingCall{[]() -> asio::awaitable<rpc::Unit> {
                auto executor = co_await asio::this_coro::executor;
                // Each post requeues this coroutine behind everything already queued, so handlers
                // that requeue themselves up to 64 times in a row get to finish first.
                for (int i = 0; i < 64; ++i) co_await asio::post(executor, asio::use_awaitable);
                co_return rpc::Unit{};
            }};
        }
        if (call.method == "add") {
            auto a = args.take<std::int64_t>("a");
            if (!a) return a.error();
            auto b = args.take<std::int64_t>("b");
            if (!b) return b.error();
            // The sum is computed here, at call time: a=2, b=3 captures s=5, and the coroutine
            // just returns it.
            return rpc::PendingCall{
                [s = *a + *b]() -> asio::awaitable<std::int64_t> { co_return s; }};
        }
        if (call.method == "fail") {
            auto message = args.take<std::string>("message");
            if (!message) return message.error();
            return rpc::PendingCall{[m = *message]() -> asio::awaitable<util::Result<rpc::Unit>> {
                // The call fails with "root cause" wrapped in the caller's message as context, so
                // tests can check both layers of the error chain.
                co_return util::Error{"root cause"}.context(m);
            }};
        }
        if (call.method == "wait") {
            return rpc::PendingCall{[state]() -> asio::awaitable<std::string> {
                // The guard counts a "wait" as dropped when its frame is destroyed while still
                // suspended. finished is set only after release.wait() returns, so a normal
                // release is not counted.
                struct Dropped {
                    State& state;
                    bool finished = false;
                    ~Dropped() {
                        if (finished) return;
                        std::lock_guard lock{state.mutex};
                        ++state.waits_dropped;
                    }
                } dropped{*state};
                co_await state->release.wait();
                dropped.finished = true;
                co_return "released";
            }};
        }
        // "fail" is optional and defaults to false. With count=3 and fail=true the producer sends
        // 0, 1, 2 and then a failure carrying "producer failed".
        if (call.method == "numbers") {
            auto count = args.take<std::uint32_t>("count");
            if (!count) return count.error();
            auto fail = args.take<std::optional<bool>>("fail");
            if (!fail) return fail.error();
            return rpc::PendingCall{
                [state, tasks, n = *count,
                 f = fail->value_or(false)]() -> asio::awaitable<rpc::Receiver<std::uint32_t>> {
                    // The channel is made when the coroutine runs: the receiver goes back to the
                    // client and the sender goes to the producer task.
                    auto [tx, rx] = rpc::make_channel<std::uint32_t>();
                    start(tasks, state, produce(tx, n, f));
                    co_return std::move(rx);
                }};
        }
        if (call.method == "twoStreams") {
            return rpc::PendingCall{[state, tasks]() -> asio::awaitable<Pair> {
                auto [tx1, rx1] = rpc::make_channel<std::uint32_t>();
                auto [tx2, rx2] = rpc::make_channel<std::uint32_t>();
                // Each stream carries exactly one item, the value 0.
                start(tasks, state, produce(tx1, 1, false));
                start(tasks, state, produce(tx2, 1, false));
                co_return Pair{std::make_shared<rpc::Receiver<std::uint32_t>>(std::move(rx1)),
                               std::make_shared<rpc::Receiver<std::uint32_t>>(std::move(rx2))};
            }};
        }
        if (call.method == "sameTwice") {
            return rpc::PendingCall{[]() -> asio::awaitable<Pair> {
                // The sender is dropped when this coroutine returns, so nothing is ever sent on
                // the receiver, and both fields point at that same receiver.
                auto [tx, rx] = rpc::make_channel<std::uint32_t>();
                auto shared = std::make_shared<rpc::Receiver<std::uint32_t>>(std::move(rx));
                co_return Pair{shared, shared};
            }};
        }
        if (call.method == "collect" || call.method == "collectBytes") {
            // Both read a stream of items; "collectBytes" takes Base64 chunks.
            if (call.method == "collectBytes") {
                // Base64 items are recorded by decoded byte count instead of text; see consume.
                auto input = args.take<rpc::Receiver<rpc::Base64>>("input");
                if (!input) return input.error();
                return rpc::PendingCall{
                    [state, tasks, in = std::move(*input)]() mutable -> asio::awaitable<rpc::Unit> {
                        start(tasks, state, consume(std::move(in), state));
                        co_return rpc::Unit{};
                    }};
            }
            auto input = args.take<rpc::Receiver<std::string>>("input");
            if (!input) return input.error();
            return rpc::PendingCall{
                [state, tasks, in = std::move(*input)]() mutable -> asio::awaitable<rpc::Unit> {
                    start(tasks, state, consume(std::move(in), state));
                    co_return rpc::Unit{};
                }};
        }
        if (call.method == "inbox") {
            // Returns a sender: the client feeds the service's receiver through it.
            return rpc::PendingCall{[state, tasks]() -> asio::awaitable<rpc::Sender<std::string>> {
                auto [tx, rx] = rpc::make_channel<std::string>();
                start(tasks, state, consume(std::move(rx), state));
                co_return std::move(tx);
            }};
        }
        if (call.method == "hold") {
            auto input = args.take<rpc::Receiver<std::string>>("input");
            if (!input) return input.error();
            auto name = args.take<std::string>("name");
            if (!name) return name.error();
            return rpc::PendingCall{
                [state, in = std::move(*input), n = *name]() mutable -> asio::awaitable<rpc::Unit> {
                    // No co_await falls between taking the lock and co_return, so the mutex is
                    // never held across a suspension.
                    std::lock_guard lock{state->mutex};
                    state->held.insert_or_assign(n, std::move(in));
                    co_return rpc::Unit{};
                }};
        }
        if (call.method == "emit") {
            auto output = args.take<rpc::Sender<std::uint32_t>>("output");
            if (!output) return output.error();
            auto count = args.take<std::uint32_t>("count");
            if (!count) return count.error();
            return rpc::PendingCall{[state, tasks, out = std::move(*output),
                                     n = *count]() -> asio::awaitable<rpc::Unit> {
                // Items go into the sender the client supplied; with count=2 the client's receiver
                // gets 0 and 1.
                start(tasks, state, produce(out, n, false));
                co_return rpc::Unit{};
            }};
        }
        if (call.method == "later" || call.method == "abandon") {
            bool const complete = call.method == "later";
            // For "later" the deferred is completed before it is returned. For "abandon" the
            // completer is destroyed at the end of the coroutine without completing.
            return rpc::PendingCall{[complete]() -> asio::awaitable<rpc::Deferred<std::string>> {
                auto [deferred, completer] = rpc::make_deferred<std::string>();
                if (complete) completer.complete("done later");
                co_return std::move(deferred);
            }};
        }
        return rpc::unknown_method(call);
    }

private:
    // The count is raised before spawning, so a test calling tasks() never sees the task missing
    // in the gap before counted starts.
    static void start(util::TaskGroup const& tasks, std::shared_ptr<State> const& state,
                      boost::asio::awaitable<void> task) {
        {
            std::lock_guard lock{state->mutex};
            ++state->running_tasks;
        }
        tasks.spawn(counted(state, std::move(task)), "test service task");
    }

    // Done's destructor runs whether the task finishes, throws or has its frame destroyed by the
    // task group, so every increment in start is matched by exactly one decrement.
    static boost::asio::awaitable<void> counted(std::shared_ptr<State> state,
                                                boost::asio::awaitable<void> task) {
        struct Done {
            State& state;
            ~Done() {
                std::lock_guard lock{state.mutex};
                --state.running_tasks;
            }
        } done{*state};
        co_await std::move(task);
    }

    static boost::asio::awaitable<void> produce(rpc::Sender<std::uint32_t> out, std::uint32_t n,
                                                bool fail) {
        for (std::uint32_t i = 0; i < n; ++i) {
            // A false send stops the producer at once, and in that case no failure is sent even if
            // one was asked for.
            if (!co_await out.send(i)) co_return;
        }
        if (fail) (void)co_await out.fail(util::Error{"producer failed"});
    }

    template <class T>
    static boost::asio::awaitable<void> consume(rpc::Receiver<T> in, std::shared_ptr<State> state) {
        // The loop continues past a failure event and ends only when recv yields nothing, after
        // which "end" is recorded. A failure without request_error is recorded as "failure:?".
        while (auto event = co_await in.recv()) {
            if (auto* failure = std::get_if<rpc::FailureInfo>(&*event)) {
                state->record("failure:" + failure->request_error.value_or("?"));
            } else if constexpr (std::is_same_v<T, rpc::Base64>) {
                state->record("bytes:" + std::to_string(std::get<0>(*event).bytes.size()));
            } else {
                state->record("item:" + std::get<0>(*event));
            }
        }
        state->record("end");
    }

    std::shared_ptr<State> state_;
};

}  // namespace test_rpc
