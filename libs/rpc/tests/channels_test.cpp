/*
 * Tests for channel ends, deferred values and the service registry. They check that a Sender,
 * Receiver or Deferred cannot be encoded or decoded without a StreamScope. With a scope, each
 * encoding registers one stream in call order and moves the contents out of the local end. A
 * decoded Receiver is fed by its registration, so dropping the registrations ends it. Coroutine
 * tests run on test_support::run_coro and drive senders, receivers and deferreds directly. The
 * last test checks that a second registration under the same service name serves later dispatches.
 */
#include "rpc/channels.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <functional>
#include <string>

#include "rpc/deferred.hpp"
#include "rpc/serialization_context.hpp"
#include "rpc/service.hpp"
#include "test_support/run_coro.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Collapses a void result into "ok" or its full error report, so each case compares a single
// string.
std::string error_of(util::Result<void> const& r) { return r ? "ok" : r.error().report(); }

// Every channel end reports the same kind of error naming its own type and direction, whether it
// is being encoded or decoded.
TEST(StreamScope, ChannelEndsNeedAScope) {
    auto [tx, rx] = rpc::make_channel<int>();
    auto [deferred, completer] = rpc::make_deferred<int>();
    json::value out;
    struct Case {
        std::function<std::string()> run;
        std::string_view error;
    };
    // Each case pairs an action with the exact report it must give; SCOPED_TRACE names the failing
    // case in the output.
    Case const cases[] = {
        {[&] { return error_of(rpc::encode_into(tx, out)); },
         "Sender can only be serialized in presense of call context"},
        {[&] { return error_of(rpc::encode_into(rx, out)); },
         "Receiver can only be serialized in presense of call context"},
        {[&] { return error_of(rpc::encode_into(deferred, out)); },
         "Deferred can only be serialized in presense of call context"},
        {[] {
             auto r = rpc::decode<rpc::Sender<int>>(json::value("s1"));
             return r ? "ok" : r.error().report();
         },
         "Sender can only be deserialized in presense of call context"},
        {[] {
             auto r = rpc::decode<rpc::Receiver<int>>(json::value("s1"));
             return r ? "ok" : r.error().report();
         },
         "Receiver can only be deserialized in presense of call context"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(c.run(), c.error);
    }
    // Nothing was taken by the failed encodings.
    EXPECT_FALSE(rx.is_broken());
}

// Four encodings go into one scope: the receiver, the sender, the deferred, then the receiver
// again. The fourth fails because the first already took that receiver's contents, so only three
// streams are registered.
TEST(StreamScope, CollectsRegistrationsInOrderAndTakesContentsOnce) {
    auto [tx, rx] = rpc::make_channel<int>();
    auto [deferred, completer] = rpc::make_deferred<int>();
    json::value a, b, c, d;
    rpc::StreamScope scope;
    std::array const outcome{
        error_of(rpc::encode_into(rx, a, &scope)), error_of(rpc::encode_into(tx, b, &scope)),
        error_of(rpc::encode_into(deferred, c, &scope)), error_of(rpc::encode_into(rx, d, &scope))};
    // take empties the scope, so a second take returns nothing.
    auto streams = scope.take();
    EXPECT_TRUE(scope.take().empty());
    EXPECT_EQ(outcome[0], "ok");
    EXPECT_EQ(outcome[1], "ok");
    EXPECT_EQ(outcome[2], "ok");
    EXPECT_EQ(outcome[3],
              "Contents of this receiver was already taken, perhaps it was serialized twice? This "
              "is not supported at the moment");
    ASSERT_EQ(streams.size(), 3u);
    // A receiver or deferred encoded here sends its data to the remote (StreamToRemote), while an
    // encoded sender is fed by the remote (StreamFromRemote). The variant order matches the
    // encoding order.
    EXPECT_TRUE(std::holds_alternative<rpc::StreamToRemote>(streams[0]));
    EXPECT_TRUE(std::holds_alternative<rpc::StreamFromRemote>(streams[1]));
    EXPECT_TRUE(std::holds_alternative<rpc::StreamToRemote>(streams[2]));
    // Each registration's id is the string written into that value's JSON, and separate encodings
    // get separate ids.
    EXPECT_EQ(rpc::stream_id(streams[0]).view(), a.as_string());
    EXPECT_EQ(rpc::stream_id(streams[1]).view(), b.as_string());
    EXPECT_EQ(rpc::stream_id(streams[2]).view(), c.as_string());
    EXPECT_NE(a, b);
    EXPECT_TRUE(rx.is_broken());
    // The already-taken check comes before the scope check.
    EXPECT_EQ(error_of(rpc::encode_into(deferred, d)),
              "Contents of this deferred was already taken, perhaps it was serialized twice?");
    // Reading a receiver whose contents went into the connection is a fatal error.
    try {
        test_support::run_coro([&]() -> asio::awaitable<void> { (void)co_await rx.recv(); });
        ADD_FAILURE() << "reading a broken receiver did not stop";
    } catch (util::FatalError const& e) {
        EXPECT_EQ(std::string_view{e.what()}, rpc::kBrokenReceiverText);
    }
}

TEST(StreamScope, DecodedChannelsAreRegisteredAndReleasedOnFailure) {
    // A decoded Receiver's queue is fed by the registration; dropping the registrations closes it.
    rpc::StreamScope scope;
    auto receiver = rpc::decode<rpc::Receiver<int>>(json::value("up"), &scope);
    // For a decoded end, the stream id is the decoded string itself.
    auto streams = scope.take();
    ASSERT_TRUE(receiver);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(rpc::stream_id(streams[0]).view(), "up");
    // Clearing drops the only registration, which should end the receiver's queue.
    streams.clear();
    test_support::run_coro([&]() -> asio::awaitable<void> {
        // The consumer was never started: its queue end goes with the registration.
        auto event = co_await (receiver->recv() || util::sleep(5s));
        // Index 0 means recv returned before the 5 s guard, and an empty optional means the end of
        // the stream.
        EXPECT_EQ(event.index(), 0u) << "the receiver did not see the end";
        EXPECT_FALSE(std::get<0>(event).has_value());
    });
    // A non-string id fails to decode and leaves nothing registered in the scope.
    auto bad = rpc::decode<rpc::Receiver<int>>(json::value(5), &scope);
    auto none = scope.take();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().report(), "invalid type: integer `5`, expected a string");
    EXPECT_TRUE(none.empty());
}

TEST(Channels, SenderOperations) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto [tx, rx] = rpc::make_channel<std::string>();
        // The copy keeps the channel open after tx finishes, so the receiver does not see the end
        // early.
        auto copy = tx;
        EXPECT_TRUE(co_await tx.send("a"));
        auto first = co_await rx.recv();
        EXPECT_EQ(std::get<0>(*first), "a");
        // A failure reaches the receiver as FailureInfo, and its request_error is the report with
        // the context chain, outer first.
        EXPECT_TRUE(co_await tx.fail(util::Error{"inner"}.context("outer")));
        auto failure = co_await rx.recv();
        EXPECT_EQ(std::get<1>(*failure).request_error, "outer\n\nCaused by:\n    inner");
        // finish: an error goes in as a failure, then this end is released.
        EXPECT_TRUE(co_await tx.finish(util::Error{"done badly"}));
        EXPECT_EQ(std::get<1>(*co_await rx.recv()).request_error, "done badly");
        // finish with no error only releases this end; copy was the last sender, so the next recv
        // returns the end.
        EXPECT_TRUE(co_await copy.finish({}));
        EXPECT_FALSE(co_await rx.recv());  // every sender gone: the end
    });
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto [tx, rx] = rpc::make_channel<int>();
        auto drop = [&]() -> asio::awaitable<void> {
            rx.close();
            co_return;
        };
        // closed() waits for the receiver to be dropped. The && runs both coroutines together and
        // returns once drop has closed rx.
        co_await (tx.closed() && drop());
        auto sent = co_await tx.send(1);
        EXPECT_EQ(error_of(sent), "Corresponding receiver is dropped");
        // A default-constructed Sender has no channel, so send returns false.
        rpc::Sender<int> detached;
        EXPECT_FALSE(co_await detached.send(1));
    });
}

TEST(Deferred, CompletesOnceOrDiesSuddenly) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto [deferred, completer] = rpc::make_deferred<std::string>();
        auto [dropped, lost] = rpc::make_deferred<std::string>();
        json::value a, b;
        rpc::StreamScope scope;
        EXPECT_TRUE(rpc::encode_into(deferred, a, &scope));
        EXPECT_TRUE(rpc::encode_into(dropped, b, &scope));
        auto streams = scope.take();
        EXPECT_EQ(streams.size(), 2u);
        if (streams.size() != 2) co_return;
        // complete succeeds only once; the second value is refused.
        EXPECT_TRUE(completer.complete("v"));
        EXPECT_FALSE(completer.complete("again"));
        { auto gone = std::move(lost); }
        // The completed deferred's source yields the value as one item, then SourceEnd.
        auto& source = *std::get<rpc::StreamToRemote>(streams[0]).source;
        auto first = co_await source.next();
        EXPECT_EQ(std::get<rpc::SourceItem>(first).value, json::value("v"));
        EXPECT_TRUE(std::holds_alternative<rpc::SourceEnd>(co_await source.next()));
        // The orphaned deferred's source yields a failure instead of an item.
        auto& orphan = *std::get<rpc::StreamToRemote>(streams[1]).source;
        auto death = co_await orphan.next();
        EXPECT_EQ(std::get<rpc::FailureInfo>(death).request_error, "Sudden death");
    });
}

TEST(ServiceRegistry, ReplacementServesLaterCallsAndUnknownNamesFail) {
    struct Fixed final : rpc::Service {
        explicit Fixed(int v) : value(v) {}
        // An absent argument read as std::optional must come back as an empty optional, not an
        // error.
        util::Result<rpc::PendingCall> call(rpc::ServiceCall call) const override {
            rpc::Arguments args{call.args, call.scope};
            auto missing = args.take<std::optional<int>>("absent");
            if (!missing || *missing) return util::Error{"absent argument not read as null"};
            return rpc::PendingCall{[v = value]() -> asio::awaitable<int> { co_return v; }};
        }
        int value;
    };
    rpc::ServiceRegistry registry;
    registry.register_service("svc", Fixed{1});
    // The second registration under "svc" replaces the first, so dispatches return 2.
    registry.register_service("svc", Fixed{2});
    // Dispatches method "m" with random ids and no arguments, runs the pending call, and returns
    // its result as JSON text, or the dispatch error's report.
    auto run = [&](std::string service) {
        asio::io_context io;
        auto dispatched =
            registry.dispatch(std::move(service), "m", util::Uid::random(), util::Uid::random(), {},
                              util::TaskGroup{io.get_executor()});
        if (!dispatched) return dispatched.error().report();
        return test_support::run_coro([&]() -> asio::awaitable<std::string> {
            auto value = co_await dispatched->call.run();
            json::value out;
            rpc::StreamScope scope;
            EXPECT_TRUE(value && value->encode(out, &scope));
            co_return rpc::to_json_text(out);
        });
    };
    EXPECT_EQ(run("svc"), "2");
    // Service names are matched by case, so "SVC" finds nothing.
    EXPECT_EQ(run("SVC"), "No implementation registered for service SVC");
}

}  // namespace
