// What one client can hold of the daemon: connections that never finish their handshake, and the
// descriptors every connection takes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Reads from `socket` until the daemon ends the connection or `limit` passes; the error the read
// ended with (eof when the daemon closed it), or timed_out.
boost::system::error_code read_until_closed(asio::io_context& io, asio::ip::tcp::socket& socket,
                                            std::chrono::seconds limit) {
    std::vector<char> sink(4096);
    boost::system::error_code result = asio::error::timed_out;
    bool done = false;
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) {
            if (ec) {
                result = ec;
                done = true;
            } else {
                read_more();
            }
        });
    };
    read_more();
    asio::steady_timer timer{io, limit};
    timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    timer.cancel();
    socket.close();
    io.restart();
    io.poll();
    return result;
}

TEST(Bounds, ConnectionsThatNeverCompleteTheirHandshakeAreClosed) {
    auto server = e2e::ServerProcess::start(
        {.args = {"--handshake-timeout-ms", "300"}, .log_level = "server=debug"});
    asio::io_context io;
    struct Case {
        char const* name;
        std::string sent;
    };
    Case const cases[] = {
        {"silent", ""},
        {"half a request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        asio::ip::tcp::socket socket{io};
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), server->port()});
        if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
        EXPECT_EQ(read_until_closed(io, socket, 20s), asio::error::eof);
    }
    EXPECT_TRUE(server->wait_for_stdout(
        "ERROR server] ws error: handshake not completed within 300 ms, connection closed"));
    // A client that completes its handshake in time stays as long as it likes.
    auto client = e2e::WsClient::connect(server->port());
    EXPECT_FALSE(client->next(600ms)) << "nothing arrives, not even a Close";
    client->ping();
    auto event = client->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, e2e::WsEvent::Kind::Pong);
}

TEST(Bounds, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    auto server = e2e::ServerProcess::start({.max_open_files = 4096, .soft_open_files = 64});
    std::ifstream limits{"/proc/" + std::to_string(server->pid()) + "/limits"};
    std::string line;
    bool found = false;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files")) continue;
        found = true;
        EXPECT_NE(line.find(" 4096                 4096 "), std::string::npos) << line;
    }
    EXPECT_TRUE(found);
}

}  // namespace
