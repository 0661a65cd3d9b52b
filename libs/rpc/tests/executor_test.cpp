/*
 * Tests the RPC executor started by rpc::run_executor for one connection, by playing the client
 * over a pair of in-memory queues. Connection spawns the executor, pushes encoded envelopes into
 * its incoming queue, and reads and decodes what comes back. with_connection runs each test body
 * on a single-threaded context. It then closes the connection and checks that the live connection
 * tasks and service tasks return to their starting counts. Fixture registers the test service,
 * whose shared State records the items, failures and dropped waits that the tests assert on.
 */
#include "rpc/executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include "rpc/connection_registry.hpp"
#include "test_service.hpp"
#include "test_support/run_coro.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Takes value() of the parse result without checking it, so every literal id in the tests must be
// valid Uid text.
util::Uid uid(std::string_view text) { return util::Uid::parse(text).value(); }

// Thrown out of a test coroutine when an expected message does not come.
struct Timeout : std::runtime_error {
    // Thrown by next and wait_end once kLimit passes, so a missing message ends the test body with
    // an error instead of leaving it blocked.
    Timeout() : std::runtime_error("no message from the executor in time") {}
};

// One connection's executor over in-memory queues, seen from the client's side.
class Connection {
public:
    // Bound on every wait for executor output or for its end; next, wait_end and outgoing_ended
    // all race against it.
    static constexpr auto kLimit = 5s;

    // The executor gets the sending end of the outgoing queue and the receiving end of the
    // incoming one, and the test keeps the other two ends. The executor then runs as a spawned
    // task, bounded by `stop`.
    Connection(asio::any_io_executor executor, std::shared_ptr<rpc::ServiceRegistry const> services,
               util::LifetimeRef stop = {}) {
        // The incoming queue holds 4096 messages, more than the 1100 items the overflow test
        // pushes, so that loop never waits for the executor to read. The outgoing queue uses the
        // executor's own capacity.
        auto [in_tx, in_rx] = util::make_queue<rpc::TransportMessage>(4096);
        auto [out_tx, out_rx] = util::make_queue<rpc::TransportMessage>(rpc::kQueueCapacity);
        in_ = std::move(in_tx);
        out_ = std::move(out_rx);
        // The transport is seen from the executor's side: it sends into out_tx and receives from
        // in_rx.
        rpc::Transport transport{std::move(out_tx), std::move(in_rx)};
        // ended_ is passed as a shared_ptr copy, so the spawned task still has a Lifetime to
        // terminate even if the Connection has already gone.
        util::spawn(executor,
                    run(std::move(transport), std::move(services), std::move(stop), ended_),
                    "executor under test");
    }

    // Default sender of client messages, and the destination that replies are expected to go back
    // to; call_as with another Uid acts as a second route.
    util::Uid route = uid("client");
    // Must equal the id that run passes to run_executor, because next checks the origin of every
    // reply against it.
    util::Uid daemon = uid("daemon");

    // Every message is built in a statement of its own: GCC 12 mishandles aggregate temporaries
    // in an expression that also suspends.
    asio::awaitable<void> send_as(util::Uid from, rpc::RpcMessage message) {
        // Addresses the message from `from` to the daemon; every typed client message passes
        // through here.
        auto envelope = rpc::wrap_envelope(from, daemon, std::move(message));
        // A failed send is recorded as a test failure but does not stop the body.
        EXPECT_TRUE(co_await in_.send(std::move(envelope)));
    }
    asio::awaitable<void> send(rpc::RpcMessage message) {
        co_await send_as(route, std::move(message));
    }
    asio::awaitable<void> send_payload(std::string payload) {
        // The payload goes in as given, without encoding, so raw text the executor cannot decode
        // still reaches it.
        rpc::TransportMessage envelope = rpc::Envelope{daemon, route, std::move(payload)};
        EXPECT_TRUE(co_await in_.send(std::move(envelope)));
    }
    asio::awaitable<void> open_route() {
        // The tests expect no reply to this: IgnoresWhatItCannotUseAndKeepsGoing drains nothing
        // after it.
        rpc::TransportMessage opened = rpc::RouteOpened{route};
        EXPECT_TRUE(co_await in_.send(std::move(opened)));
    }
    asio::awaitable<void> close_route() {
        // Per the tests, this aborts only this route's calls and fails its incoming streams with
        // "Route closed".
        rpc::TransportMessage closed = rpc::RouteClosed{route};
        EXPECT_TRUE(co_await in_.send(std::move(closed)));
    }
    asio::awaitable<void> call_as(util::Uid from, std::string_view id, std::string method,
                                  std::string_view args,
                                  std::string service = std::string{test_rpc::kServiceName}) {
        // `args` must be the text of a JSON object: json::parse and as_object() throw otherwise.
        // `service` defaults to the test service.
        rpc::RpcMessage message = rpc::CallRequest{uid(id), std::move(service), std::move(method),
                                                   json::parse(args).as_object()};
        co_await send_as(from, std::move(message));
    }
    asio::awaitable<void> call(std::string_view id, std::string method, std::string_view args,
                               std::string service = std::string{test_rpc::kServiceName}) {
        co_await call_as(route, id, std::move(method), args, std::move(service));
    }
    // Gives the executor `count` more credits on stream `id`. The grants add up, as
    // StreamToTheClientSendsExactlyAsManyMessagesAsGranted shows with 1 + 1.
    asio::awaitable<void> grant(util::Uid id, std::uint32_t count) {
        rpc::RpcMessage message = rpc::StreamNext{id, count};
        co_await send(std::move(message));
    }
    // Sends one item on a stream that flows from the client to the service.
    asio::awaitable<void> data(util::Uid id, json::value item) {
        rpc::RpcMessage message = rpc::StreamData{id, std::move(item)};
        co_await send(std::move(message));
    }
    asio::awaitable<void> close_stream(util::Uid id, std::optional<std::string> failure = {}) {
        // With no error set, the closure marks a normal end. With `failure`, it carries a request
        // failure with that text.
        rpc::StreamClosed closed{id, std::nullopt};
        if (failure) closed.error = rpc::FailureInfo::request(*failure);
        co_await send(std::move(closed));
    }
    asio::awaitable<void> cancel(util::Uid id) {
        // Per CancelAbortsTheCallWithoutReply, the call is aborted and nothing is sent back for
        // it.
        rpc::RpcMessage message = rpc::Cancel{id};
        co_await send(std::move(message));
    }

    // The next message the executor sent, checked to be an envelope to the caller.
    asio::awaitable<rpc::RpcMessage> next() {
        // Index 1 means the sleep won. An empty result from recv means the outgoing queue has
        // ended. Both cases throw Timeout.
        auto got = co_await (out_.recv() || util::sleep(kLimit));
        if (got.index() == 1 || !std::get<0>(got)) throw Timeout{};
        // std::get throws if the executor sent any TransportMessage other than an envelope, which
        // fails the test.
        auto& envelope = std::get<rpc::Envelope>(*std::get<0>(got));
        EXPECT_EQ(envelope.origin, daemon);
        // A payload that does not decode fails the expectation, and the raw text is printed.
        auto message = rpc::decode_rpc_message(envelope.payload);
        EXPECT_TRUE(message) << envelope.payload;
        // Kept so that tests can check each reply went back to the route that made the call.
        last_destination = envelope.destination;
        co_return std::move(*message);
    }
    // The next message's compact text.
    asio::awaitable<std::string> next_text() { co_return rpc::encode_rpc_message(co_await next()); }

    // Messages that arrive before the reply to a probe call that lets every queued handler run
    // first (single-threaded contexts only): what the tasks could send by now, they have sent.
    asio::awaitable<std::vector<std::string>> drain() {
        // The counter is static, so each probe in the process gets a fresh id (probe1, probe2,
        // ...). A probe reply from one drain can therefore never end a later one.
        static int probes = 0;
        auto const probe = "probe" + std::to_string(++probes);
        co_await call(probe, "settle", "{}");
        std::vector<std::string> seen;
        while (true) {
            auto message = co_await next();
            // Only the CallResult carrying this probe's id ends the drain. Every other message,
            // including results of other calls, is kept in arrival order.
            if (auto* result = std::get_if<rpc::CallResult>(&message);
                result != nullptr && result->request_id.view() == probe) {
                co_return seen;
            }
            seen.push_back(rpc::encode_rpc_message(message));
        }
    }

    // Ends the connection from the client's side and waits for the executor to end.
    asio::awaitable<void> close() {
        // Releasing the only sender ends the incoming queue.
        // ClosedIncomingQueueEndsTheExecutorAfterEveryTaskOfTheConnection shows the executor then
        // winds down.
        in_.release();
        co_await wait_end();
    }
    asio::awaitable<void> wait_end() {
        // Throws Timeout if the executor has not ended within kLimit.
        auto r = co_await (ended_->wait() || util::sleep(kLimit));
        if (r.index() == 1) throw Timeout{};
    }
    // Does not wait. with_connection uses it to skip close when the body has already ended the
    // connection.
    [[nodiscard]] bool ended() const { return ended_->is_terminated(); }

    // The sending loop going away: later sends into the outgoing queue fail.
    void drop_outgoing() { out_.close(); }

    // True when the outgoing queue ends (after the messages still in it): every sending end of
    // it is gone.
    asio::awaitable<bool> outgoing_ended() {
        // Discards any messages still queued. Returns true when the queue ends, and false after a
        // gap of kLimit with nothing received.
        while (true) {
            auto got = co_await (out_.recv() || util::sleep(kLimit));
            if (got.index() == 1) co_return false;
            if (!std::get<0>(got)) co_return true;
        }
    }
    // Whether `message` is the result of call `id`.
    static bool is_result(rpc::RpcMessage const& message, std::string_view id) {
        // Any other message kind, or a result for another id, yields false.
        auto const* result = std::get_if<rpc::CallResult>(&message);
        return result != nullptr && result->request_id.view() == id;
    }

    // Holds a default Uid until the first call to next.
    util::Uid last_destination;

private:
    // ended is terminated after util::run returns. The tests rely on this both when the incoming
    // queue closes and when `stop` is terminated, as in EndingTheConnectionEndsEveryTaskItStarted.
    static asio::awaitable<void> run(rpc::Transport transport,
                                     std::shared_ptr<rpc::ServiceRegistry const> services,
                                     util::LifetimeRef stop,
                                     std::shared_ptr<util::Lifetime> ended) {
        co_await util::run(
            stop, rpc::run_executor(uid("daemon"), std::move(transport), std::move(services)));
        ended->terminate();
    }

    // Client's sending end; close() releases it to end the incoming queue.
    util::QueueSender<rpc::TransportMessage> in_;
    // Client's receiving end of everything the executor sends.
    util::QueueReceiver<rpc::TransportMessage> out_;
    // Terminated by run once the executor has returned.
    std::shared_ptr<util::Lifetime> ended_ = std::make_shared<util::Lifetime>();
};

// The test service, registered only here.
struct Fixture {
    // Shared between the service and the tests. Tests lock state->mutex before reading
    // waits_dropped or changing held.
    std::shared_ptr<test_rpc::State> state = std::make_shared<test_rpc::State>();
    // The lambda runs during member initialisation and reads `state`. That only works because
    // `state` is declared, and so initialised, first.
    std::shared_ptr<rpc::ServiceRegistry> services = [this] {
        auto registry = std::make_shared<rpc::ServiceRegistry>();
        registry->register_service(std::string{test_rpc::kServiceName},
                                   test_rpc::TestService{state});
        return registry;
    }();
};

// Waits (bounded) until `condition` holds.
asio::awaitable<bool> eventually(std::function<bool()> condition) {
    // Polls every millisecond for up to five seconds. It returns false instead of throwing, so the
    // caller reports the failure through EXPECT_TRUE.
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await util::sleep(1ms);
    }
    co_return true;
}

// Runs a test body against a fresh connection on a single-threaded context; afterwards the
// connection is closed and every task it started must have ended.
template <class Body>
void with_connection(Fixture& fixture, Body body) {
    // Counting from a baseline makes the check ignore TaskHandles that exist outside this
    // connection.
    auto const baseline = rpc::TaskHandle::live_tasks();
    test_support::run_coro([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // No stop lifetime is given, so this connection ends only when its incoming queue is
        // closed.
        Connection connection{executor, fixture.services};
        co_await body(connection);
        // Skipped when the body already closed the connection, for example the "connection lost"
        // case.
        if (!connection.ended()) co_await connection.close();
        // Lets service calls that are waiting on `release` finish. The tests show that a "wait"
        // call answers "released" once this is terminated.
        fixture.state->release.terminate();
        // The executor may end before detached tasks have unwound, so the count is polled rather
        // than read once.
        EXPECT_TRUE(co_await eventually([&] { return rpc::TaskHandle::live_tasks() == baseline; }))
            << rpc::TaskHandle::live_tasks() - baseline << " connection tasks still running";
        EXPECT_TRUE(co_await eventually([&] { return fixture.state->tasks() == 0; }))
            << fixture.state->tasks() << " service tasks still running";
    });
}

// Builds the text expected for a failed call, using the same encoder that next_text applies to
// real replies.
std::string failure_text(std::string_view id, std::string_view request_error) {
    return rpc::encode_rpc_message(
        rpc::Failure{uid(id), rpc::FailureInfo::request(std::string{request_error})});
}

std::string result_text(std::string_view id, std::string_view json_text) {
    return rpc::encode_rpc_message(rpc::CallResult{uid(id), json::parse(json_text)});
}

std::string data_text(std::string_view id, std::string_view json_text) {
    return rpc::encode_rpc_message(rpc::StreamData{uid(id), json::parse(json_text)});
}

// With no error this yields a normal closure, matching close_stream called without a failure.
std::string closed_text(std::string_view id, std::optional<std::string_view> request_error = {}) {
    std::optional<rpc::FailureInfo> failure;
    if (request_error) failure = rpc::FailureInfo::request(std::string{*request_error});
    return rpc::encode_rpc_message(rpc::StreamClosed{uid(id), failure});
}

std::string next_text(std::string_view id, std::uint32_t count) {
    return rpc::encode_rpc_message(rpc::StreamNext{uid(id), count});
}

// The stream identifier in a call result's value (or in one of its members).
util::Uid result_stream(rpc::RpcMessage const& message, std::string_view member = {}) {
    // Throws if the message is not a CallResult, if `member` is missing or if the value is not a
    // string. For example, twoStreams answers an object whose "first" and "second" members are
    // stream ids.
    auto const& result = std::get<rpc::CallResult>(message).result;
    auto const& id = member.empty() ? result : result.at(member);
    return uid(std::string_view{id.as_string()});
}

TEST(Executor, ReportsDispatchErrorsAsCallFailures) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        struct Case {
            std::string service;
            std::string method;
            std::string_view args;
            std::string_view error;
        };
        // Covers an unknown service, a service name in the wrong case, an unknown method, a
        // missing argument, a mistyped argument, and a service failure with its cause chain. Every
        // error is compared as exact text.
        Case const cases[] = {
            {"nope", "m", "{}", "No implementation registered for service nope"},
            {"TEST.service", "echo", "{}", "No implementation registered for service TEST.service"},
            {"test.Service", "Echo", "{}", "Service test.Service has not method Echo"},
            {"test.Service", "add", R"({"a":1})", "invalid type: null, expected i64"},
            {"test.Service", "add", R"({"a":"1","b":2})",
             R"(invalid type: string "1", expected i64)"},
            {"test.Service", "fail", R"({"message":"it broke"})",
             "it broke\n\nCaused by:\n    root cause"},
        };
        int n = 0;
        for (auto const& k : cases) {
            SCOPED_TRACE(k.error);
            // The ids run r1 to r6, one for each case.
            auto const id = "r" + std::to_string(++n);
            co_await c.call(id, k.method, k.args, k.service);
            EXPECT_EQ(co_await c.next_text(), failure_text(id, k.error));
            // Failures go back to the route that made the call.
            EXPECT_EQ(c.last_destination, c.route);
        }
        // Extra arguments are ignored.
        co_await c.call("ok", "add", R"({"a":1,"b":2,"c":3})");
        EXPECT_EQ(co_await c.next_text(), result_text("ok", "3"));
    });
}

TEST(Executor, IgnoresWhatItCannotUseAndKeepsGoing) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        // Each of these must be dropped without a reply: text that is not JSON, a message of an
        // unusable shape, a route opening, replies to calls the daemon never made, and stream
        // traffic for an id that no stream has.
        co_await c.send_payload("not json");
        co_await c.send_payload(R"({"type":"result"})");
        co_await c.open_route();
        co_await c.send_payload(R"({"type":"call_result","requestId":"r1","result":1})");
        co_await c.send_payload(
            R"({"type":"call_failure","requestId":"r1","error":{"requestError":"x"}})");
        co_await c.data(uid("nobody"), json::value(1));
        co_await c.close_stream(uid("nobody"));
        co_await c.grant(uid("nobody"), 5);
        co_await c.cancel(uid("nobody"));
        // The empty drain shows that nothing was sent for those messages and that the executor
        // still answers the probe.
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
    });
}

// The executor ends only after every task of the connection: its calls, its streams' tasks and
// what the services started for it.
TEST(Executor, ClosedIncomingQueueEndsTheExecutorAfterEveryTaskOfTheConnection) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        // Taken before the two calls, so that close must bring the count back below what the calls
        // added.
        auto const before = rpc::TaskHandle::live_tasks();
        // The wait stays pending, because with_connection terminates `release` only after the
        // body.
        co_await c.call("w1", "wait", "{}");
        co_await c.call("r1", "inbox", "{}");  // a service task that waits for the client's items
        EXPECT_TRUE(c.is_result(co_await c.next(), "r1"));
        // The one remaining service task is the one started by inbox.
        EXPECT_TRUE(co_await eventually([&] { return fixture.state->tasks() == 1; }));
        co_await c.close();
        // Checked without waiting: the executor's end came after theirs.
        EXPECT_EQ(rpc::TaskHandle::live_tasks(), before);
        EXPECT_EQ(fixture.state->tasks(), 0);
        // The wait was dropped rather than answered.
        EXPECT_EQ(fixture.state->waits_dropped, 1);
        // Once the executor has ended, no sending end of the outgoing queue remains.
        EXPECT_TRUE(co_await c.outgoing_ended());
    });
}

TEST(Executor, CancelAbortsTheCallWithoutReply) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        co_await c.call("w1", "wait", "{}");
        co_await c.cancel(uid("w1"));
        // A second cancel for a call that is no longer in flight is ignored.
        co_await c.cancel(uid("w1"));
        EXPECT_TRUE(co_await eventually([&] {
            std::lock_guard lock{fixture.state->mutex};
            return fixture.state->waits_dropped == 1;
        }));
        // Releasing after the cancel would let the wait answer if it were still running; the empty
        // drain shows it was not.
        fixture.state->release.terminate();
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
    });
}

TEST(Executor, ReusedRequestIdReplacesAndAbortsTheEarlierCall) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        co_await c.call("w", "wait", "{}");
        // The same id again: the first wait is aborted (waits_dropped becomes 1), and only the
        // second one answers.
        co_await c.call("w", "wait", "{}");
        EXPECT_TRUE(co_await eventually([&] {
            std::lock_guard lock{fixture.state->mutex};
            return fixture.state->waits_dropped == 1;
        }));
        fixture.state->release.terminate();
        // Exactly one result for "w" arrives, and the drain after it is empty.
        EXPECT_EQ(co_await c.next_text(), result_text("w", R"("released")"));
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
    });
}

TEST(Executor, RouteClosedEndsOnlyThatRoutesCalls) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        auto const other = uid("other");
        co_await c.call("mine", "wait", "{}");
        // Sent from a second route, so closing `route` must leave this call alone.
        co_await c.call_as(other, "theirs", "wait", "{}");
        // Only the "mine" call should be dropped; waits_dropped stays at 1.
        co_await c.close_route();
        EXPECT_TRUE(co_await eventually([&] {
            std::lock_guard lock{fixture.state->mutex};
            return fixture.state->waits_dropped == 1;
        }));
        fixture.state->release.terminate();
        EXPECT_EQ(co_await c.next_text(), result_text("theirs", R"("released")"));
        // The surviving call's result goes back to the route that made it.
        EXPECT_EQ(c.last_destination, other);
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
    });
}

TEST(Executor, StreamToTheClientSendsExactlyAsManyMessagesAsGranted) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        // numbers with count 3 produces the items 0, 1 and 2 on a stream to the client.
        co_await c.call("r1", "numbers", R"({"count":3})");
        auto const result = co_await c.next();
        auto const id = result_stream(result);
        std::string const sid{id.view()};
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});  // nothing before credit
        // Two credits let exactly items 0 and 1 out.
        co_await c.grant(id, 2);
        {
            std::vector<std::string> const want{data_text(sid, "0"), data_text(sid, "1")};
            EXPECT_EQ(co_await c.drain(), want);
        }
        co_await c.grant(id, 1);
        co_await c.grant(id, 1);  // credits add up
        {
            // Two more credits cover item 2 and then the closure: four credits for three items and
            // a close.
            std::vector<std::string> const want{data_text(sid, "2"), closed_text(sid)};
            EXPECT_EQ(co_await c.drain(), want);
        }
    });
}

TEST(Executor, StreamToTheClientEndsWithTheProducersFailure) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        co_await c.call("r1", "numbers", R"({"count":1,"fail":true})");
        // With fail set, the single item 0 is followed by a closure carrying the producer's
        // failure.
        auto const sid = std::string{result_stream(co_await c.next()).view()};
        co_await c.grant(uid(sid), 10);
        {
            std::vector<std::string> const want{data_text(sid, "0"),
                                                closed_text(sid, "producer failed")};
            EXPECT_EQ(co_await c.drain(), want);
        }
    });
}

TEST(Executor, ClientClosingAStreamItReceivesStopsIt) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        // 1000 items, so the stream cannot finish on its own during the test.
        co_await c.call("r1", "numbers", R"({"count":1000})");
        auto const id = result_stream(co_await c.next());
        co_await c.grant(id, 1);
        // The client's failure text is not echoed back, and the grant after the closure brings
        // nothing.
        co_await c.close_stream(id, "ignored");
        co_await c.grant(id, 10);
        auto const seen = co_await c.drain();
        // The first item may have left before the closure arrived; nothing after it.
        EXPECT_LE(seen.size(), 1u);
        for (auto const& text : seen) EXPECT_EQ(text, data_text(std::string{id.view()}, "0"));
    });
}

TEST(Executor, ResultWithTwoReceiversNamesTwoStreamsBeforeEitherSends) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        co_await c.call("r1", "twoStreams", "{}");
        auto const result = co_await c.next();
        auto const first = result_stream(result, "first");
        auto const second = result_stream(result, "second");
        EXPECT_NE(first, second);
        // The grants come in reverse order. Both streams send regardless, and a multiset is used
        // because the order between them is not fixed.
        co_await c.grant(second, 2);
        co_await c.grant(first, 2);
        auto const seen = co_await c.drain();
        std::multiset<std::string> const got(seen.begin(), seen.end());
        std::multiset<std::string> const want{
            data_text(std::string{first.view()}, "0"), closed_text(std::string{first.view()}),
            data_text(std::string{second.view()}, "0"), closed_text(std::string{second.view()})};
        EXPECT_EQ(got, want);
    });
}

TEST(Executor, ReturnValueThatCannotBeEncodedFailsTheCall) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        // The executor reports that the return value could not be encoded as a failure of the
        // call, with the cause chain in the text. The empty drain shows that no stream was left
        // behind to send later.
        co_await c.call("r1", "sameTwice", "{}");
        EXPECT_EQ(co_await c.next_text(),
                  failure_text("r1",
                               "failed to serialize return value\n\nCaused by:\n    Contents "
                               "of this receiver was already taken, perhaps it was "
                               "serialized twice? This is not supported at the moment"));
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
    });
}

TEST(Executor, DeferredValueIsAOneItemStream) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        co_await c.call("r1", "later", "{}");
        auto const later = std::string{result_stream(co_await c.next()).view()};
        // One credit brings only the item.
        co_await c.grant(uid(later), 1);
        {
            std::vector<std::string> const want{data_text(later, R"("done later")")};
            EXPECT_EQ(co_await c.drain(), want);
        }
        // The closure waits for a credit of its own, as in the numbers streams.
        co_await c.grant(uid(later), 1);
        {
            std::vector<std::string> const want{closed_text(later)};
            EXPECT_EQ(co_await c.drain(), want);
        }

        // Nothing is sent before credit, even though the value will never come. The first credit
        // then brings a closure with the failure.
        co_await c.call("r2", "abandon", "{}");
        auto const abandoned = std::string{result_stream(co_await c.next()).view()};
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
        co_await c.grant(uid(abandoned), 1);
        {
            std::vector<std::string> const want{closed_text(abandoned, "Sudden death")};
            EXPECT_EQ(co_await c.drain(), want);
        }
    });
}

TEST(Executor, StreamFromTheClientIsGrantedCreditInBatches) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        // collect takes the stream "up" from the client. The executor grants 100 credits at once,
        // alongside the result, in no fixed order.
        co_await c.call("r1", "collect", R"({"input":"up"})");
        auto const first = co_await c.drain();
        std::multiset<std::string> const got(first.begin(), first.end());
        EXPECT_EQ(got, (std::multiset<std::string>{next_text("up", 100), result_text("r1", "{}")}));
        // Builds a predicate for eventually. `n` is captured by value, because the predicate
        // outlives each call.
        auto const items_seen = [&](std::size_t n) {
            return [&fixture, n] { return fixture.state->snapshot().size() == n; };
        };
        for (int i = 0; i < 90; ++i) {
            co_await c.data(uid("up"), json::value(std::to_string(i)));
        }
        // After 90 items, 10 of the first 100 credits remain, and the drain shows no new grant.
        EXPECT_TRUE(co_await eventually(items_seen(90)));
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
        // Now 9 credits remain, and the next batch of 100 is granted.
        co_await c.data(uid("up"), json::value("90"));  // the 91st item
        {
            std::vector<std::string> const want{next_text("up", 100)};
            EXPECT_EQ(co_await c.drain(), want);
        }
        for (int i = 91; i < 190; ++i) {
            co_await c.data(uid("up"), json::value(std::to_string(i)));
        }
        EXPECT_TRUE(co_await eventually(items_seen(190)));
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
        // 191 of 200 credits used, 9 left: again one more batch.
        co_await c.data(uid("up"), json::value("190"));  // the 191st item
        {
            std::vector<std::string> const want{next_text("up", 100)};
            EXPECT_EQ(co_await c.drain(), want);
        }
        co_await c.close_stream(uid("up"));
        EXPECT_EQ(co_await c.next_text(), closed_text("up"));
        // 192 events: the items 0 to 190 and then "end".
        EXPECT_TRUE(co_await eventually([&] { return fixture.state->snapshot().size() == 192; }));
        auto const events = fixture.state->snapshot();
        EXPECT_EQ(events.front(), "item:0");
        EXPECT_EQ(events[190], "item:190");
        EXPECT_EQ(events.back(), "end");
    });
}

TEST(Executor, ServiceLearnsHowAStreamFromTheClientEnded) {
    struct Case {
        std::string_view name;
        // Ends the stream "up" after two items have been sent.
        std::function<asio::awaitable<void>(Connection&)> end;
        std::vector<std::string> events;
    };
    // Each case ends "up" in a different way after the items "a" and "b". `events` is what the
    // service must have recorded, ending in "end" every time.
    Case const cases[] = {
        {"finished by the client",
         [](Connection& c) -> asio::awaitable<void> { co_await c.close_stream(uid("up")); },
         {"item:a", "item:b", "end"}},
        {"failed by the client",
         [](Connection& c) -> asio::awaitable<void> {
             co_await c.close_stream(uid("up"), "gave up");
         },
         {"item:a", "item:b", "failure:gave up", "end"}},
        {"route closed",
         [](Connection& c) -> asio::awaitable<void> { co_await c.close_route(); },
         {"item:a", "item:b", "failure:Route closed", "end"}},
        {"connection lost",
         [](Connection& c) -> asio::awaitable<void> { co_await c.close(); },
         {"item:a", "item:b", "failure:Connection lost", "end"}},
        {"undecodable item",
         [](Connection& c) -> asio::awaitable<void> {
             // A number where the service expects a string. The client receives two closures: one
             // naming the decoding failure, then a plain one.
             co_await c.data(uid("up"), json::value(5));
             EXPECT_EQ(co_await c.next_text(),
                       closed_text("up", "invalid type: integer `5`, expected a string"));
             EXPECT_EQ(co_await c.next_text(), closed_text("up"));
         },
         {"item:a", "item:b", "failure:invalid type: integer `5`, expected a string", "end"}},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh fixture for each case, so every snapshot starts empty.
        Fixture fixture;
        with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
            // Each case uses the same call id and stream id, which is possible only because each
            // case has its own connection.
            co_await c.call("r1", "collect", R"({"input":"up"})");
            (void)co_await c.drain();  // the first credit and the result
            co_await c.data(uid("up"), json::value("a"));
            co_await c.data(uid("up"), json::value("b"));
            co_await k.end(c);
            EXPECT_TRUE(co_await eventually(
                [&] { return fixture.state->snapshot().size() == k.events.size(); }));
            EXPECT_EQ(fixture.state->snapshot(), k.events);
        });
    }
}

TEST(Executor, SenderInAResultIsFedByTheClient) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        co_await c.call("r1", "inbox", "{}");
        // inbox answers with the id of a stream that the client feeds. The executor then grants
        // 100 credits on it.
        auto const id = result_stream(co_await c.next());
        {
            std::vector<std::string> const want{next_text(id.str(), 100)};
            EXPECT_EQ(co_await c.drain(), want);
        }
        co_await c.data(id, json::value("a"));
        co_await c.close_stream(id);
        // The client's own closure is answered with a closure from the executor.
        EXPECT_EQ(co_await c.next_text(), closed_text(id.str()));
        EXPECT_TRUE(co_await eventually([&] { return fixture.state->snapshot().size() == 2; }));
        std::vector<std::string> const events{"item:a", "end"};
        EXPECT_EQ(fixture.state->snapshot(), events);
    });
}

TEST(Executor, StreamsOfAResultThatCannotBeSentEndWithConnectionLost) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        // The outgoing queue is closed before the call, so the result naming the stream cannot be
        // sent. The service then sees its receiver fail with "Connection lost".
        c.drop_outgoing();
        co_await c.call("r1", "inbox", "{}");
        EXPECT_TRUE(co_await eventually([&] { return fixture.state->snapshot().size() == 2; }));
        std::vector<std::string> const events{"failure:Connection lost", "end"};
        EXPECT_EQ(fixture.state->snapshot(), events);
    });
}

TEST(Executor, OverflowingTheBufferClosesTheStream) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        // hold keeps its receiver for "up" in state->held under the name "h", and never reads it.
        co_await c.call("r1", "hold", R"({"input":"up","name":"h"})");
        (void)co_await c.drain();
        // The client ignores its credit; the service does not read.
        for (int i = 0; i < 1100; ++i) co_await c.data(uid("up"), json::value("x"));
        // The 1100 items ignore the 100 credits granted. The stream is closed with this error once
        // its buffer overflows.
        EXPECT_EQ(co_await c.next_text(),
                  closed_text("up",
                              "Receiver's buffer is overflown, perhaps producer does not "
                              "respect Pause/Resume convention"));
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});  // later items are dropped
        // The consumer task ends once the service lets go of its receiver.
        {
            std::lock_guard lock{fixture.state->mutex};
            fixture.state->held.clear();
        }
        // Clearing held drops the receiver, and a plain closure follows.
        EXPECT_EQ(co_await c.next_text(), closed_text("up"));
    });
}

// A consumer that waits for a service that does not read its stream does not hold the end of the
// connection for ever: once the tasks had their time to settle, it is stopped.
TEST(Executor, TheEndOfTheConnectionStopsAConsumerWhoseServiceDoesNotRead) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        // Taken before the call, so the stuck consumer must be gone after close.
        auto const before = rpc::TaskHandle::live_tasks();
        co_await c.call("r1", "hold", R"({"input":"up","name":"h"})");
        (void)co_await c.drain();
        co_await c.data(uid("up"), json::value("a"));
        co_await c.data(uid("up"), json::value("b"));  // the consumer waits to pass this on
        (void)co_await c.drain();
        co_await c.close();
        // The connection has ended even though the service still holds the receiver.
        EXPECT_EQ(rpc::TaskHandle::live_tasks(), before);
        std::lock_guard lock{fixture.state->mutex};
        EXPECT_EQ(fixture.state->held.size(), 1u);  // the service still holds its receiver
    });
}

// A service that gives up a stream from the client after reading from it closes it at once: the
// client hears of it without sending anything more.
TEST(Executor, AStreamItsServiceGivesUpIsClosedAtOnce) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        co_await c.call("r1", "hold", R"({"input":"up","name":"h"})");
        (void)co_await c.drain();
        co_await c.data(uid("up"), json::value("a"));
        // The receiver is taken out of the shared state so that the test can read it itself and
        // then close it.
        rpc::Receiver<std::string> held;
        {
            std::lock_guard lock{fixture.state->mutex};
            held = std::move(fixture.state->held.at("h"));
            fixture.state->held.erase("h");
        }
        auto const first = co_await held.recv();
        // The first alternative of the receive result is expected, holding the item "a".
        EXPECT_TRUE(first && first->index() == 0);
        held.close();
        auto text = co_await c.next_text();
        // A new grant of 100 on "up" may come before the closure, so it is skipped.
        if (text == next_text("up", 100)) text = co_await c.next_text();
        EXPECT_EQ(text, closed_text("up"));
    });
}

// A client that ignores its credit and sends faster than the service takes the items is no longer
// read once the buffers of its streams hold more than the bound: its next call waits, and is
// answered once the service has let go of what it held.
TEST(Executor, AClientWhoseStreamsHoldTooMuchIsNoLongerRead) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        co_await c.call("r1", "hold", R"({"input":"up","name":"h"})");
        (void)co_await c.drain();
        std::string const chunk(1024 * 1024, 'a');
        // Four one-MiB chunks more than the byte bound holds, so the buffers exceed it whatever
        // the bound's size.
        auto const items = rpc::kStreamBufferBytes / chunk.size() + 4;
        for (std::size_t i = 0; i < items; ++i) co_await c.data(uid("up"), json::value(chunk));
        // This call sits behind the items in the incoming queue, so the executor only sees it if
        // it keeps reading.
        co_await c.call("e1", "echo", R"({"value":1})");
        // The race's outcome holds the message, or std::monostate when the wait ran out.
        auto quiet = co_await (c.next() || util::sleep(300ms));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(quiet))
            << "the executor went on reading";
        {
            std::lock_guard lock{fixture.state->mutex};
            fixture.state->held.clear();
        }
        bool answered = false;
        // Stream messages may come before the echo result once the held receiver is released, so
        // anything other than e1's result is skipped.
        while (!answered) {
            answered = c.is_result(co_await c.next(), "e1");
        }
    });
}

// Streams are bounded per connection: a call whose arguments would open one too many fails, and
// works again once a stream has ended.
TEST(Executor, ACallThatWouldOpenTooManyStreamsFails) {
    Fixture fixture;
    with_connection(fixture, [&](Connection& c) -> asio::awaitable<void> {
        // Opens kMaxOpenStreams streams, one hold call per input in0, in1, and so on. Each call's
        // credit grant may come before its result, so the loop skips ahead to the result.
        for (std::size_t i = 0; i < rpc::kMaxOpenStreams; ++i) {
            auto const n = std::to_string(i);
            auto const args = R"({"input":"in)" + n + R"(","name":"h)" + n + R"("})";
            co_await c.call("r" + n, "hold", args);
            auto reply = co_await c.next();
            while (!c.is_result(reply, "r" + n)) reply = co_await c.next();
        }
        co_await c.call("over", "hold", R"({"input":"one-more","name":"x"})");
        auto reply = co_await c.next();
        while (std::holds_alternative<rpc::StreamNext>(reply)) reply = co_await c.next();
        EXPECT_EQ(rpc::encode_rpc_message(reply),
                  failure_text("over",
                               "Too many open streams on this connection, at most 1024 are "
                               "allowed"));
        // Closing in0 from the client and dropping the receiver h0 lets that stream end and free a
        // slot.
        co_await c.close_stream(uid("in0"));
        {
            std::lock_guard lock{fixture.state->mutex};
            fixture.state->held.erase("h0");
        }
        (void)co_await c.drain();
        // The same request as "over", which now succeeds because a slot is free.
        co_await c.call("again", "hold", R"({"input":"one-more","name":"x"})");
        reply = co_await c.next();
        while (std::holds_alternative<rpc::StreamNext>(reply)) reply = co_await c.next();
        EXPECT_TRUE(c.is_result(reply, "again")) << rpc::encode_rpc_message(reply);
    });
}

TEST(Executor, SenderArgumentWaitsForTheClientsCredit) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        // emit writes `count` items into a stream named by the client. The result is sent at once,
        // while the items wait for credit.
        co_await c.call("r1", "emit", R"({"output":"down","count":2})");
        {
            std::vector<std::string> const want{result_text("r1", "{}")};
            EXPECT_EQ(co_await c.drain(), want);
        }
        co_await c.grant(uid("down"), 3);
        {
            // Three credits cover the two items and the closure.
            std::vector<std::string> const want{data_text("down", "0"), data_text("down", "1"),
                                                closed_text("down")};
            EXPECT_EQ(co_await c.drain(), want);
        }
    });
}

TEST(Executor, FailedDispatchRegistersNoStream) {
    Fixture fixture;
    with_connection(fixture, [](Connection& c) -> asio::awaitable<void> {
        // The first argument is a channel, the second does not decode.
        co_await c.call("r1", "emit", R"({"output":"down","count":"two"})");
        EXPECT_EQ(co_await c.next_text(),
                  failure_text("r1", R"(invalid type: string "two", expected u32)"));
        // The stream named in the failed call must not exist, so this grant brings nothing.
        co_await c.grant(uid("down"), 3);
        co_await c.call("r2", "collect", R"({"input":5})");
        EXPECT_EQ(co_await c.next_text(),
                  failure_text("r2", "invalid type: integer `5`, expected a string"));
        // No stream "5" was registered by the failed collect call, so this item is dropped.
        co_await c.data(uid("5"), json::value("x"));
        EXPECT_EQ(co_await c.drain(), std::vector<std::string>{});
    });
}

TEST(Executor, EndingTheConnectionEndsEveryTaskItStarted) {
    // Closing the incoming queue and cancelling the executor both end every call, consumer and
    // forwarding task of the connection, and the service's producers with them.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "incoming closed");
        Fixture fixture;
        auto const baseline = rpc::TaskHandle::live_tasks();
        test_support::run_coro([&]() -> asio::awaitable<void> {
            util::Lifetime stop;
            Connection c{co_await asio::this_coro::executor, fixture.services, stop.ref()};
            co_await c.call("w", "wait", "{}");
            // Together with the wait, these leave a numbers stream and an emit stream without
            // credit and a collect stream holding one item. That is at least four live tasks above
            // the baseline.
            co_await c.call("n", "numbers", R"({"count":5})");
            co_await c.call("e", "emit", R"({"output":"down","count":5})");
            co_await c.call("u", "collect", R"({"input":"up"})");
            co_await c.data(uid("up"), json::value("a"));
            (void)co_await c.drain();
            EXPECT_GE(rpc::TaskHandle::live_tasks() - baseline, 4u);
            if (cancel) {
                stop.terminate();
                co_await c.wait_end();
            } else {
                co_await c.close();
            }
            EXPECT_TRUE(
                co_await eventually([&] { return rpc::TaskHandle::live_tasks() == baseline; }));
            EXPECT_TRUE(co_await eventually([&] { return fixture.state->tasks() == 0; }));
            // Only the collect stream reports to the shared state: its item, the connection-lost
            // failure, then the end.
            EXPECT_EQ(fixture.state->snapshot(),
                      (std::vector<std::string>{"item:a", "failure:Connection lost", "end"}));
            std::lock_guard lock{fixture.state->mutex};
            // The pending wait was dropped, not answered.
            EXPECT_EQ(fixture.state->waits_dropped, 1);
        });
    }
}

TEST(Executor, ManyCallsAndStreamsOnAStrandOfAPool) {
    Fixture fixture;
    auto const baseline = rpc::TaskHandle::live_tasks();
    // Two threads. The strand keeps the executor's handlers serial, and drain is not used because
    // it relies on a single-threaded context.
    test_support::run_coro_mt(2, [&]() -> asio::awaitable<void> {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        Connection c{strand, fixture.services};
        // 200 numbers calls, each with three items.
        constexpr int kCalls = 200;
        for (int i = 0; i < kCalls; ++i) {
            co_await c.call("n" + std::to_string(i), "numbers", R"({"count":3})");
        }
        std::set<std::string> closed;
        int results = 0;
        while (closed.size() < kCalls) {
            auto message = co_await c.next();
            if (std::holds_alternative<rpc::CallResult>(message)) {
                ++results;
                // Four credits cover the three items and the closure of each stream.
                co_await c.grant(result_stream(message), 4);
            } else if (auto* end = std::get_if<rpc::StreamClosed>(&message)) {
                EXPECT_FALSE(end->error);
                // A set, so the loop ends only when every stream has closed, each counted once.
                closed.insert(end->stream_id.str());
            }
        }
        EXPECT_EQ(results, kCalls);
        co_await c.close();
        EXPECT_TRUE(co_await eventually([&] { return rpc::TaskHandle::live_tasks() == baseline; }));
    });
}

}  // namespace
