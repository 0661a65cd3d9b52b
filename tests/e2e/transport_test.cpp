// One WebSocket connection: the handshake and its Origin check, control frames, and frames that
// the transport skips.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "support/server_process.hpp"
#include "support/text.hpp"
#include "support/ws_client.hpp"
#include "test_support/temp_dir.hpp"

namespace asio = boost::asio;
using Kind = e2e::WsEvent::Kind;

namespace {

// Each test gets a fresh server process and one already handshaken client.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        // rpc=trace and server=debug produce the connection and error lines the tests wait for.
        server_ = e2e::ServerProcess::start({.log_level = "rpc=trace,server=debug"});
        client_ = e2e::WsClient::connect(server_->port());
    }

    // Pings and expects the pong as the very next thing from the server. The server handles
    // frames in order, so by then it has dealt with everything sent before the ping.
    void expect_pong_next() {
        // The payload "p" must come back unchanged in the pong.
        client_->ping("p");
        auto event = client_->next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, Kind::Pong);
        EXPECT_EQ(event->data, "p");
    }

    std::unique_ptr<e2e::ServerProcess> server_;
    std::unique_ptr<e2e::WsClient> client_;
};

TEST_F(Transport, PingIsAnsweredWithPongAndLoggedAtTrace) {
    expect_pong_next();
    EXPECT_TRUE(server_->wait_for_stdout(" connection] Received Ping"));
}

TEST_F(Transport, BinaryFrameGivesOneWarnAndTheConnectionStaysUsable) {
    // The two bytes appear in the log as Binary([1, 2]).
    client_->send_binary("\x01\x02");
    expect_pong_next();
    ASSERT_TRUE(server_->wait_for_stdout("Ignoring received Binary([1, 2])"));
    // A second ping after the warning shows that neither the ping nor anything else added a WARN
    // line, so the count below is final.
    expect_pong_next();
    EXPECT_EQ(e2e::count_of(server_->stdout_text(), " WARN "), 1U) << server_->stdout_text();
}

// A text frame that does not decode as a message is logged once and not answered.
TEST_F(Transport, UndecodableTextFrameGivesOneErrorAndNoReply) {
    client_->send_text("not a message");
    expect_pong_next();
    ASSERT_TRUE(
        server_->wait_for_stdout("Deserialization error:\n response: not a message,\n error: "));
    auto const out = server_->stdout_text();
    EXPECT_EQ(e2e::count_of(out, " ERROR "), 1U) << out;
    // The logger target rpc::socket ties the error to the socket layer.
    EXPECT_NE(out.find("ERROR rpc::socket] Deserialization error:"), std::string::npos) << out;
    // Nothing arrives between the pongs: the bad frame got no reply.
    expect_pong_next();
}

TEST_F(Transport, CloseIsAnsweredAndEndsTheSocketAsClosed) {
    // An empty error_code means the server answered the Close within the timeout.
    EXPECT_FALSE(client_->close());
    EXPECT_TRUE(server_->wait_for_stdout(" connection] Received CloseFrame"));
    EXPECT_TRUE(server_->wait_for_stdout(" connection] Socket status changed to SocketClosed"));
}

TEST_F(Transport, RequestThatIsNotAnUpgradeFailsTheHandshakeAndIsClosed) {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), server_->port()});
    // A plain GET without Upgrade headers is not a WebSocket handshake.
    asio::write(socket, asio::buffer(std::string_view{"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}));
    std::string answer;
    boost::system::error_code ec;
    // Reading into ec rather than throwing lets the test check that the server, not a timeout,
    // ended the reply with eof.
    asio::read(socket, asio::dynamic_buffer(answer), ec);  // until the server closes
    EXPECT_EQ(ec, asio::error::eof);
    // Any 4xx status is accepted here.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
    EXPECT_TRUE(server_->wait_for_stdout("ERROR server] ws error: "));
}

TEST(Origin, HandshakesWithAnOriginAreRefusedUnlessItIsAllowed) {
    // --allow-origin may be repeated, and each value adds one allowed origin.
    auto server = e2e::ServerProcess::start({.args = {"--allow-origin", "https://ok.example",
                                                      "--allow-origin", "https://also.example"}});
    struct Case {
        std::optional<std::string> origin;
        bool accepted;
    };
    Case const cases[] = {
        {std::nullopt, true},
        {"https://ok.example", true},
        {"https://also.example", true},
        {"https://evil.example", false},
        {"https://ok.example.evil.example", false},
        {"null", false},
    };
    for (auto const& c : cases) {
        // SCOPED_TRACE labels any failure with the origin of the case.
        SCOPED_TRACE(c.origin.value_or("no Origin"));
        auto handshake = e2e::WsClient::open(server->port(), c.origin);
        if (c.accepted) {
            ASSERT_TRUE(handshake.client) << handshake.error.message();
            // The pong proves the accepted connection carries frames, not just that the handshake
            // returned.
            handshake.client->ping();
            auto event = handshake.client->next();
            ASSERT_TRUE(event);
            EXPECT_EQ(event->kind, Kind::Pong);
        } else {
            EXPECT_FALSE(handshake.client);
            EXPECT_EQ(handshake.http_status, 403U);
            // *c.origin is reached only for refused cases, and each of them has an Origin.
            EXPECT_TRUE(server->wait_for_stdout("ERROR server] ws error: origin \"" + *c.origin +
                                                "\" is not allowed"));
        }
    }
    // Without --allow-origin every Origin is refused.
    auto strict = e2e::ServerProcess::start();
    // A server started without any --allow-origin refuses even an origin the other server
    // accepted.
    auto refused = e2e::WsClient::open(strict->port(), "https://ok.example");
    EXPECT_FALSE(refused.client);
    EXPECT_EQ(refused.http_status, 403U);
}

TEST(ConnectionToken, HandshakesMustCarryTheTokenOfTheFile) {
    test_support::TempDir dir;
    auto const file = dir / "token";
    std::string const token = "s3cret-t0ken/+=";
    // The file holds the token plus a newline, yet the bearer and query cases match the bare
    // token.
    std::ofstream{file} << token << "\n";
    ::chmod(file.c_str(), 0600);
    // The origin is allowed, so the last case fails on its origin alone while its token is right.
    auto server = e2e::ServerProcess::start({.args = {"--connection-token-file", file.string(),
                                                      "--allow-origin", "https://ok.example"}});
    using Request = e2e::WsClient::Request;
    struct Case {
        std::string name;
        Request request;
        bool accepted;
    };
    Case const cases[] = {
        {"none", {}, false},
        {"bearer", {.authorization = "Bearer " + token}, true},
        {"bearer, scheme in lower case", {.authorization = "bearer " + token}, true},
        {"query, percent-encoded", {.target = "/?x=1&token=s3cret-t0ken%2F%2B%3D"}, true},
        {"wrong bearer", {.authorization = "Bearer " + token + "x"}, false},
        {"prefix of the token", {.authorization = "Bearer s3cret"}, false},
        {"other scheme", {.authorization = "Basic " + token}, false},
        {"wrong query", {.target = "/?token=s3cret"}, false},
        {"token but a refused origin",
         {.origin = "https://evil.example", .authorization = "Bearer " + token},
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto handshake = e2e::WsClient::open(server->port(), c.request);
        if (c.accepted) {
            ASSERT_TRUE(handshake.client) << handshake.error.message();
            handshake.client->ping();
            auto event = handshake.client->next();
            ASSERT_TRUE(event);
            EXPECT_EQ(event->kind, Kind::Pong);
        } else {
            EXPECT_FALSE(handshake.client);
            EXPECT_EQ(handshake.http_status, 403U);
        }
    }
    EXPECT_TRUE(server->wait_for_stdout(
        "ERROR server] ws error: connection token missing or wrong, answered 403 Forbidden"));
    auto const out = server->stdout_text();
    // No part of the token may reach the log, checked by its first word.
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << "the log never shows the token";
}

TEST(ConnectionToken, ATokenFileOthersCanReadOrThatIsEmptyIsFatal) {
    test_support::TempDir dir;
    struct Case {
        std::string contents;
        ::mode_t mode;
        std::string error;
    };
    Case const cases[] = {
        {"t0ken", 0644, "is readable by other users (mode 0644)"},
        {"t0ken", 0640, "is readable by other users (mode 0640)"},
        {" \n", 0600, "holds no token"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto const file = dir / "token";
        std::ofstream{file} << c.contents;
        ::chmod(file.c_str(), c.mode);
        // spawn is used instead of start because the server is expected to exit before serving.
        // --port 0 keeps it from needing a fixed port.
        auto server = e2e::ServerProcess::spawn(
            {.args = {"--port", "0", "--instance", "a", "--connection-token-file", file.string()}});
        auto status = server->wait_exit();
        ASSERT_TRUE(status);
        // 101 is the exit status the test expects when the server stops at startup on a bad token
        // file.
        EXPECT_TRUE(status->is_exit(101)) << status->describe();
        auto const err = server->stderr_text();
        EXPECT_NE(err.find("invalid connection-token-file"), std::string::npos) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // Even when rejecting the file, stderr never shows its contents.
        EXPECT_EQ(err.find("t0ken"), std::string::npos) << err;
        std::filesystem::remove(file);
    }
}

}  // namespace
