#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

namespace e2e {

/// One thing that arrived from the server.
struct WsEvent {
    enum class Kind { Text, Binary, Ping, Pong, Close, Error };
    Kind kind = Kind::Error;
    std::string data;                 ///< message or control payload
    boost::system::error_code error;  ///< for Error
};

/// A small synchronous WebSocket client for tests. Every operation runs the client's own
/// io_context until it completes or its timeout expires; one thread only.
class WsClient {
public:
    static constexpr auto kDefaultTimeout = std::chrono::seconds(10);

    /// The outcome of an opening handshake.
    struct Handshake {
        boost::system::error_code error;   ///< empty when the handshake succeeded
        unsigned http_status = 0;          ///< status of the server's answer, if one came
        std::unique_ptr<WsClient> client;  ///< set when the handshake succeeded
    };

    /// What the opening handshake sends besides the usual.
    struct Request {
        std::string target = "/";
        std::optional<std::string> origin;         ///< the Origin header
        std::optional<std::string> authorization;  ///< the Authorization header
    };

    /// Connects to 127.0.0.1:`port` and performs the handshake, sending `origin` as the Origin
    /// header when given.
    [[nodiscard]] static Handshake open(std::uint16_t port,
                                        std::optional<std::string> origin = std::nullopt,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);
    /// Connects to 127.0.0.1:`port` and performs the handshake described by `request`.
    [[nodiscard]] static Handshake open(std::uint16_t port, Request const& request,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);
    /// `open`, throwing std::runtime_error when the handshake fails.
    [[nodiscard]] static std::unique_ptr<WsClient> connect(
        std::uint16_t port, std::optional<std::string> origin = std::nullopt);

    ~WsClient();

    /// Send one message or control frame; throw std::runtime_error on error or timeout.
    void send_text(std::string_view text);
    /// Sends one text message unless it cannot be written within `timeout` (the server stopped
    /// reading); then resets the connection and returns false.
    [[nodiscard]] bool try_send_text(std::string_view text, std::chrono::milliseconds timeout);
    void send_binary(std::string_view bytes);
    void ping(std::string_view payload = {});

    /// The next message or control frame from the server; nothing when none arrives in time.
    [[nodiscard]] std::optional<WsEvent> next(std::chrono::milliseconds timeout = kDefaultTimeout);

    /// Sends a Close and waits for the server's answering Close; the error says what happened
    /// instead. Messages still unread are dropped.
    [[nodiscard]] boost::system::error_code close(
        std::chrono::milliseconds timeout = kDefaultTimeout);

    /// Resets the TCP connection (RST) without a Close.
    void abort();

private:
    WsClient();
    template <class Done>
    bool run_until(Done done, std::chrono::steady_clock::time_point deadline);
    void write(std::string_view data, bool binary);

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<WsEvent> events_;
    bool reading_ = false;
};

}  // namespace e2e
