#include "rpc/socket.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "test_support/run_coro.hpp"
#include "util/queue.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

rpc::TransportMessage opened(std::string_view address) {
    return rpc::RouteOpened{util::Uid::parse(address).value()};
}

// Both ends of one WebSocket connection over loopback TCP: the server end already has its
// transport running, the client end is a plain Beast stream.
struct Connection {
    rpc::Transport transport;
    websocket::stream<tcp::socket> client;
    util::QueueReceiver<rpc::SocketStatus> status;  // once both loops have ended

    // The status, once the loops have ended: the executor's ends are released first (after the
    // receiver loop has ended, when `receiver_ends` says that it will by itself).
    asio::awaitable<std::string> ended(bool receiver_ends = true) {
        if (receiver_ends) {
            while (co_await transport.incoming.recv()) {
            }
        }
        transport = {};
        auto got = co_await status.recv();
        co_return got ? got->debug() : "none";
    }
};

asio::awaitable<void> report(std::shared_ptr<rpc::WebSocket> ws, rpc::TransportLoops loops,
                             util::QueueSender<rpc::SocketStatus> status) {
    auto outcome = co_await rpc::run_transport(std::move(ws), "test connection", std::move(loops));
    (void)status.try_send(outcome);
}

asio::awaitable<Connection> connect() {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor{executor, {asio::ip::make_address("127.0.0.1"), 0}};
    websocket::stream<tcp::socket> client{executor};
    auto accept = [&]() -> asio::awaitable<tcp::socket> {
        co_return co_await acceptor.async_accept(asio::use_awaitable);
    };
    auto dial = [&]() -> asio::awaitable<void> {
        co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    };
    auto socket = co_await (accept() && dial());
    // Small frames back to back: without this the client waits for delayed acknowledgements.
    client.next_layer().set_option(tcp::no_delay{true});
    auto ws = std::make_shared<rpc::WebSocket>(std::move(socket));
    auto server_handshake = [&]() -> asio::awaitable<void> {
        co_await ws->async_accept(asio::use_awaitable);
    };
    auto client_handshake = [&]() -> asio::awaitable<void> {
        co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    };
    co_await (server_handshake() && client_handshake());
    auto [transport, loops] = rpc::make_transport();
    auto [status_tx, status_rx] = util::make_queue<rpc::SocketStatus>(1);
    util::spawn(executor, report(ws, std::move(loops), std::move(status_tx)), "transport");
    co_return Connection{std::move(transport), std::move(client), std::move(status_rx)};
}

TEST(Socket, MessagesQueuedBeforeTheExecutorLeavesAreSentBeforeTheClose) {
    auto received = test_support::run_coro([]() -> asio::awaitable<std::vector<std::string>> {
        auto c = co_await connect();
        for (auto address : {"a", "b", "c"})
            EXPECT_TRUE(co_await c.transport.outgoing.send(opened(address)));
        c.transport.outgoing.release();
        std::vector<std::string> texts;
        beast::flat_buffer buffer;
        while (true) {
            auto [ec, n] =
                co_await c.client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                EXPECT_EQ(ec, websocket::error::closed);
                EXPECT_EQ(c.client.reason().code, websocket::close_code::none);
                break;
            }
            texts.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
        }
        co_return texts;
    });
    EXPECT_EQ(received, (std::vector<std::string>{rpc::encode_transport_message(opened("a")),
                                                  rpc::encode_transport_message(opened("b")),
                                                  rpc::encode_transport_message(opened("c"))}));
}

// The sender writes batches of frames past the WebSocket layer, which answers pings and Closes on
// its own. Pings sent while a batch far larger than the socket buffers is stuck on the unread
// socket must still be answered between whole frames.
TEST(Socket, PongsNeverCutIntoABatchOfFrames) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto c = co_await connect();
        std::vector<std::string> sent;
        for (int i = 0; i < 64; ++i) {
            rpc::Envelope envelope{util::Uid::parse("client").value(),
                                   util::Uid::parse("daemon").value(),
                                   std::string(100'000 + i, static_cast<char>('a' + i % 26))};
            sent.push_back(rpc::encode_transport_message(envelope));
            EXPECT_TRUE(co_await c.transport.outgoing.send(std::move(envelope)));
        }
        int pongs = 0;
        c.client.control_callback([&](websocket::frame_type kind, std::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
        for (int i = 0; i < 5; ++i) co_await c.client.async_ping({}, asio::use_awaitable);

        beast::flat_buffer buffer;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            auto [ec, n] =
                co_await c.client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            if (ec) co_return;
            EXPECT_EQ(beast::buffers_to_string(buffer.data()), sent[i]) << "message " << i;
            buffer.consume(buffer.size());
        }
        // The pongs went out before anything sent after the batch.
        auto const last = rpc::encode_transport_message(opened("last"));
        EXPECT_TRUE(co_await c.transport.outgoing.send(opened("last")));
        auto [ec, n] = co_await c.client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec ? ec.message() : beast::buffers_to_string(buffer.data()), last);
        EXPECT_EQ(pongs, 5);
        co_await c.client.async_close(websocket::close_code::normal, asio::use_awaitable);
        EXPECT_EQ(co_await c.ended(), "SocketClosed");
    });
}

// A Close that arrives while a batch is stuck on the unread socket is answered after the batch, and
// only then is the socket shut: the client's close, which reads past the batch, completes cleanly.
TEST(Socket, AClosingHandshakeWaitsForTheBatchInFlight) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto c = co_await connect();
        for (int i = 0; i < 64; ++i) {
            rpc::Envelope envelope{util::Uid::parse("client").value(),
                                   util::Uid::parse("daemon").value(), std::string(100'000, 'x')};
            EXPECT_TRUE(co_await c.transport.outgoing.send(std::move(envelope)));
        }
        auto [ec] = co_await c.client.async_close(websocket::close_code::normal,
                                                  asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(co_await c.ended(), "SocketClosed");
    });
}

TEST(Socket, SkipsUndecodableAndBinaryFramesAndEndsIncomingAtThePeersClose) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto c = co_await connect();
        c.client.text(true);
        co_await c.client.async_write(asio::buffer(std::string_view{"not a message"}),
                                      asio::use_awaitable);
        c.client.binary(true);
        co_await c.client.async_write(asio::buffer(std::string_view{"\x01\x02"}),
                                      asio::use_awaitable);
        c.client.text(true);
        auto const valid = rpc::encode_transport_message(opened("r1"));
        co_await c.client.async_write(asio::buffer(valid), asio::use_awaitable);
        co_await c.client.async_ping({}, asio::use_awaitable);

        auto first = co_await c.transport.incoming.recv();
        EXPECT_EQ(first ? rpc::encode_transport_message(*first) : "none", valid);

        // The client's close completes once the server has answered it.
        co_await c.client.async_close(websocket::close_code::normal, asio::use_awaitable);
        EXPECT_FALSE((co_await c.transport.incoming.recv()).has_value());
        EXPECT_EQ(co_await c.ended(), "SocketClosed");
    });
}

TEST(Socket, ReceiverStopsAtTheNextMessageOnceIncomingIsReleased) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto c = co_await connect();
        c.transport.incoming.close();
        auto const valid = rpc::encode_transport_message(opened("r1"));
        co_await c.client.async_write(asio::buffer(valid), asio::use_awaitable);
        // The receiver ends by itself. Without the executor the sender sends its Close, which the
        // client answers as it reads.
        c.transport = {};
        beast::flat_buffer buffer;
        auto [ec, n] = co_await c.client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, websocket::error::closed);
        EXPECT_EQ(co_await c.ended(false), "Stopped");
    });
}

TEST(Socket, HowThePeerLeftDecidesTheStatus) {
    struct Case {
        char const* name;
        bool reset;  // abort with RST instead of an orderly FIN
        std::string status;
    };
    Case const cases[] = {
        {"end of stream", false, "SocketClosed"},
        {"connection reset", true, "SocketFailed(Connection reset by peer [system:104])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = test_support::run_coro([&]() -> asio::awaitable<std::string> {
            auto conn = co_await connect();
            auto& socket = conn.client.next_layer();
            if (c.reset) {
                socket.set_option(asio::socket_base::linger{true, 0});
                socket.close();
            } else {
                socket.shutdown(tcp::socket::shutdown_send);
            }
            co_return co_await conn.ended();
        });
        EXPECT_EQ(status, c.status);
    }
}

}  // namespace

namespace {

// Bytes the kernel still holds for the peer on `socket`.
int unsent_bytes(tcp::socket& socket) {
    int queued = 0;
    ::ioctl(socket.native_handle(), SIOCOUTQ, &queued);
    return queued;
}

// The socket's one queue of writes: a write of the WebSocket layer (a pong, a Close) queued behind
// a batch that the peer's reset ends fails with the batch, instead of being reported written.
TEST(FrameSocket, WritesQueuedBehindAFailedWriteFailWithIt) {
    test_support::run_coro([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor{executor, {asio::ip::make_address("127.0.0.1"), 0}};
        tcp::socket client{executor};
        auto accept = [&]() -> asio::awaitable<tcp::socket> {
            co_return co_await acceptor.async_accept(asio::use_awaitable);
        };
        auto dial = [&]() -> asio::awaitable<void> {
            co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        };
        rpc::FrameSocket socket{co_await (accept() && dial())};
        // Far more than the socket buffers take while the client reads nothing.
        std::string const big(32 * 1024 * 1024, 'x');
        std::vector<asio::const_buffer> const batch{asio::buffer(big)};
        auto write_batch = [&]() -> asio::awaitable<boost::system::error_code> {
            co_return co_await socket.write_frames(batch);
        };
        auto write_pong = [&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec, n] = co_await socket.async_write_some(
                asio::buffer(std::string_view{"\x8a\x00"}), asio::as_tuple(asio::use_awaitable));
            co_return ec;
        };
        auto reset_when_stuck = [&]() -> asio::awaitable<bool> {
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (unsent_bytes(socket.next_layer()) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                co_await util::sleep(std::chrono::milliseconds(1));
            }
            bool const stuck = unsent_bytes(socket.next_layer()) > 0;
            client.set_option(asio::socket_base::linger{true, 0});
            client.close();
            co_return stuck;
        };
        auto [batch_error, pong_error, stuck] =
            co_await (write_batch() && write_pong() && reset_when_stuck());
        EXPECT_TRUE(stuck);
        EXPECT_TRUE(batch_error);
        EXPECT_TRUE(pong_error);
        EXPECT_EQ(pong_error, batch_error);
    });
}

}  // namespace
