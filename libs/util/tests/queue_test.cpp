#include "util/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/run_coro.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// A producer can wait for its consumer's first request; a consumer that goes away unasked ends
// the wait too.
TEST(Queue, AskedCompletesAtTheReceiversFirstRequestOrItsEnd) {
    struct Case {
        char const* name;
        bool close;  // the receiver goes away instead of asking
    };
    for (auto const c : {Case{"first request", false}, Case{"receiver gone", true}}) {
        SCOPED_TRACE(c.name);
        auto order = test_support::run_coro([&]() -> asio::awaitable<std::vector<std::string>> {
            auto [tx, rx] = util::make_queue<int>(1);
            std::vector<std::string> seen;
            auto producer = [&]() -> asio::awaitable<void> {
                co_await tx.asked();
                seen.push_back("asked");
            };
            auto consumer = [&]() -> asio::awaitable<void> {
                co_await util::sleep(5ms);  // the producer waits by now
                seen.push_back("consumer");
                if (c.close) {
                    rx.close();
                } else {
                    EXPECT_FALSE(rx.try_recv().has_value());
                }
            };
            co_await (producer() && consumer());
            co_return seen;
        });
        EXPECT_EQ(order, (std::vector<std::string>{"consumer", "asked"}));
    }
}

TEST(Queue, DeliversInOrderAndEndsAfterTheLastSenderIsReleasedAndDrained) {
    auto got = test_support::run_coro([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = util::make_queue<int>(2);
        auto tx2 = tx;
        auto produce = [](util::QueueSender<int> sender, int from) -> asio::awaitable<void> {
            for (int i = from; i < from + 5; ++i) EXPECT_TRUE(co_await sender.send(i));
        };
        std::vector<int> out;
        auto consume = [&]() -> asio::awaitable<void> {
            while (auto v = co_await rx.recv()) out.push_back(*v);
        };
        co_await (produce(std::move(tx), 0) && produce(std::move(tx2), 100) && consume());
        co_return out;
    });
    ASSERT_EQ(got.size(), 10u);
    // Each producer's items keep their order.
    std::vector<int> first, second;
    for (int v : got) (v < 100 ? first : second).push_back(v);
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(second, (std::vector<int>{100, 101, 102, 103, 104}));
}

TEST(Queue, TrySendReportsFullAndClosedAndLeavesTheValue) {
    auto [tx, rx] = util::make_queue<std::string>(1);
    std::string a = "a", b = "b";
    EXPECT_EQ(tx.try_send(a), util::TrySend::Sent);
    EXPECT_EQ(tx.try_send(b), util::TrySend::Full);
    EXPECT_EQ(b, "b");
    EXPECT_EQ(rx.size(), 1u);
    rx.close();
    EXPECT_EQ(tx.try_send(b), util::TrySend::Closed);
    EXPECT_EQ(b, "b");
    EXPECT_TRUE(tx.is_closed());
}

TEST(Queue, AByteBoundHoldsSendersUntilTheReceiverTakesEnough) {
    auto weigh = +[](std::string const& s) { return s.size(); };
    auto [tx, rx] = util::make_queue<std::string>(100, 10, weigh);
    std::string six(6, 'a'), four(4, 'b'), one = "c", big(25, 'd');
    EXPECT_EQ(tx.try_send(six), util::TrySend::Sent);
    EXPECT_EQ(tx.try_send(four), util::TrySend::Sent);
    EXPECT_EQ(tx.try_send(one), util::TrySend::Full) << "10 bytes queued already";
    EXPECT_EQ(rx.try_recv(), std::string(6, 'a'));
    EXPECT_EQ(tx.try_send(one), util::TrySend::Sent);
    EXPECT_EQ(tx.try_send(big), util::TrySend::Full);
    EXPECT_EQ(rx.try_recv(), std::string(4, 'b'));
    EXPECT_EQ(rx.try_recv(), "c");
    // An item heavier than the bound still goes into an empty queue.
    EXPECT_EQ(tx.try_send(big), util::TrySend::Sent);
    EXPECT_EQ(tx.try_send(one), util::TrySend::Full);

    // A waiting sender goes on once the receiver took enough.
    test_support::run_coro([&]() -> asio::awaitable<void> {
        auto send = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await tx.send("e")); };
        auto take = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await rx.recv(), std::string(25, 'd'));
        };
        co_await (send() && take());
    });
    EXPECT_EQ(rx.try_recv(), "e");
}

TEST(Queue, ReleasingTheReceiverFailsWaitingSendsAndWakesClosed) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto [tx, rx] = util::make_queue<int>(1);
        EXPECT_TRUE(co_await tx.send(1));
        auto blocked_send = [&]() -> asio::awaitable<bool> { co_return co_await tx.send(2); };
        auto drop = [&]() -> asio::awaitable<void> {
            co_await util::sleep(2ms);
            rx.close();
        };
        bool const sent = co_await (blocked_send() && (tx.closed() && drop()));
        EXPECT_FALSE(sent);
        EXPECT_FALSE(co_await tx.send(3));
    });
}

// A batch goes in whole past the capacity, the sender waits until the receiver took all of it,
// and a plain send behind it waits for room as usual.
TEST(Queue, SendAllHandsOverABatchAndReturnsOnceItIsTaken) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto [tx, rx] = util::make_queue<int>(1);
        auto tx2 = tx;
        std::vector<int> got;
        std::size_t taken_at_return = 0;
        auto batch = [&]() -> asio::awaitable<void> {
            std::vector<int> items{1, 2, 3};
            EXPECT_TRUE(co_await tx.send_all(std::move(items)));
            taken_at_return = got.size();
            tx.release();
        };
        auto single = [&]() -> asio::awaitable<void> {
            co_await util::sleep(1ms);  // behind the batch
            EXPECT_TRUE(co_await tx2.send(4));
            tx2.release();
        };
        auto consume = [&]() -> asio::awaitable<void> {
            co_await util::sleep(2ms);
            EXPECT_EQ(rx.size(), 3u);  // the whole batch, past the capacity of one
            while (auto item = co_await rx.recv()) got.push_back(*item);
        };
        co_await (batch() && single() && consume());
        EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
        EXPECT_GE(taken_at_return, 3u);
    });
    // A receiver that goes before taking the whole batch fails it.
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto [tx, rx] = util::make_queue<int>(1);
        auto batch = [&]() -> asio::awaitable<bool> {
            std::vector<int> items{1, 2};
            co_return co_await tx.send_all(std::move(items));
        };
        auto take_one_and_go = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await rx.recv(), std::optional{1});
            rx.close();
        };
        bool const sent = co_await (batch() && take_one_and_go());
        EXPECT_FALSE(sent);
    });
}

TEST(Queue, CancelledWaitsLeaveTheQueueUsable) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto [tx, rx] = util::make_queue<int>(1);
        for (int i = 0; i < 50; ++i) {
            auto r = co_await (rx.recv() || util::sleep(1ms));
            EXPECT_EQ(r.index(), 1u);
        }
        EXPECT_TRUE(co_await tx.send(7));
        for (int i = 0; i < 50; ++i) {
            auto r = co_await (tx.send(8) || util::sleep(1ms));
            EXPECT_EQ(r.index(), 1u);
        }
        EXPECT_EQ(co_await rx.recv(), 7);
        EXPECT_TRUE(co_await tx.send(9));
        EXPECT_EQ(co_await rx.recv(), 9);
    });
}

TEST(Queue, ManyThreadsLoseNothing) {
    constexpr int kProducers = 4, kItems = 2000;
    auto total = test_support::run_coro_mt(4, []() -> asio::awaitable<long> {
        auto [tx, rx] = util::make_queue<int>(3);
        auto ex = co_await asio::this_coro::executor;
        for (int p = 0; p < kProducers; ++p) {
            util::spawn(
                ex,
                [](util::QueueSender<int> s) -> asio::awaitable<void> {
                    for (int i = 1; i <= kItems; ++i) co_await s.send(i);
                }(tx),
                "producer");
        }
        tx.release();
        long sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
    });
    EXPECT_EQ(total, long{kProducers} * kItems * (kItems + 1) / 2);
}

// Destroying an io_context destroys the coroutine frames still waiting in it. A frame that owns
// the receiving end wakes a writer parked on a strand; a strand that is shutting down destroys
// that writer's frame at once, and its sending end then takes the queue's lock again.
TEST(Queue, DestroyingTheRuntimeWithParkedWaitersDoesNotDeadlock) {
    std::promise<void> done;
    auto destroyed = done.get_future();
    // Detached, so that a deadlock fails the test instead of hanging it.
    std::thread{[done = std::move(done)]() mutable {
        auto io = std::make_unique<asio::io_context>();
        auto [tx, rx] = util::make_queue<int>(1);
        // The timer service comes first, so the strand service (newer) is shut down before it.
        util::spawn(
            io->get_executor(),
            [](util::QueueReceiver<int> r) -> asio::awaitable<void> {
                co_await util::sleep(1h);
                r.close();
            }(std::move(rx)),
            "receiver owner");
        io->poll();
        util::spawn(
            asio::make_strand(*io),
            [](util::QueueSender<int> s) -> asio::awaitable<void> {
                co_await s.send(1);
                co_await s.send(2);  // parks: the queue is full
            }(std::move(tx)),
            "parked writer");
        io->poll();
        io.reset();
        done.set_value();
    }}.detach();
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

}  // namespace
