/*
 * A WebSocket client for tests built on Beast with its own io_context, driven from the calling
 * thread: each operation starts an asynchronous call whose handler sets a flag, and run_until runs
 * handlers until the flag is set or a deadline passes. Incoming traffic becomes WsEvent entries in
 * events_, from the control callback for pings and pongs and from the single outstanding read for
 * messages, closes and errors; next hands them out in arrival order.
 */
#include "support/ws_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace e2e {

WsClient::WsClient() : ws_{io_} {
    // Beast calls this during a read for each control frame.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
        auto const event = kind == websocket::frame_type::ping   ? WsEvent::Kind::Ping
                           : kind == websocket::frame_type::pong ? WsEvent::Kind::Pong
                                                                 : WsEvent::Kind::Close;
        // A Close also ends the pending read, which reports it.
        if (event != WsEvent::Kind::Close) events_.push_back({event, std::string{payload}, {}});
    });
}

WsClient::~WsClient() {
    boost::system::error_code ignored;
    // Closes the TCP socket directly, with no WebSocket closing handshake.
    ws_.next_layer().close(ignored);
}

template <class Done>
bool WsClient::run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    // run_one_until returns 0 when the deadline passes or the context stopped for lack of work;
    // done is rechecked so a handler run by that final call still counts. A stopped context runs
    // nothing until restarted.
    while (!done()) {
        if (io_.stopped()) io_.restart();
        if (io_.run_one_until(deadline) == 0) return done();
    }
    return true;
}

WsClient::Handshake WsClient::open(std::uint16_t port, std::optional<std::string> origin,
                                   std::chrono::milliseconds timeout) {
    return open(port, Request{.origin = std::move(origin)}, timeout);
}

WsClient::Handshake WsClient::open(std::uint16_t port, Request const& request,
                                   std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_ptr<WsClient> client{new WsClient};
    Handshake result;
    bool done = false;
    // Connect and handshake share one deadline, so `timeout` bounds both together.
    client->ws_.next_layer().async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                           [&](boost::system::error_code ec) {
                                               result.error = ec;
                                               done = true;
                                           });
    if (!client->run_until([&] { return done; }, deadline)) {
        result.error = asio::error::timed_out;
        return result;
    }
    if (result.error) return result;
    client->ws_.set_option(websocket::stream_base::decorator(
        [origin = request.origin,
         authorization = request.authorization](websocket::request_type& sent) {
            if (origin) sent.set(http::field::origin, *origin);
            if (authorization) sent.set(http::field::authorization, *authorization);
        }));
    websocket::response_type response;
    done = false;
    client->ws_.async_handshake(response, "127.0.0.1", request.target,
                                [&](boost::system::error_code ec) {
                                    result.error = ec;
                                    done = true;
                                });
    if (!client->run_until([&] { return done; }, deadline)) {
        result.error = asio::error::timed_out;
        return result;
    }
    // Read even on failure, so a refused upgrade still reports its HTTP status; the client is
    // handed out only on success.
    result.http_status = response.result_int();
    if (!result.error) result.client = std::move(client);
    return result;
}

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, std::optional<std::string> origin) {
    auto result = open(port, std::move(origin));
    // Any failure from open, a timeout included, becomes an exception here.
    if (!result.client) {
        throw std::runtime_error("WebSocket handshake failed: " + result.error.message());
    }
    return std::move(result.client);
}

void WsClient::write(std::string_view data, bool binary) {
    // Sets the frame type for this and later messages until changed.
    ws_.binary(binary);
    boost::system::error_code error;
    bool done = false;
    ws_.async_write(asio::buffer(data), [&](boost::system::error_code ec, std::size_t) {
        error = ec;
        done = true;
    });
    if (!run_until([&] { return done; }, std::chrono::steady_clock::now() + kDefaultTimeout)) {
        throw std::runtime_error("WebSocket write timed out");
    }
    if (error) throw std::runtime_error("WebSocket write failed: " + error.message());
}

void WsClient::send_text(std::string_view text) { write(text, false); }

bool WsClient::try_send_text(std::string_view text, std::chrono::milliseconds timeout) {
    ws_.binary(false);
    boost::system::error_code error;
    bool done = false;
    ws_.async_write(asio::buffer(text), [&](boost::system::error_code ec, std::size_t) {
        error = ec;
        done = true;
    });
    if (run_until([&] { return done; }, std::chrono::steady_clock::now() + timeout)) {
        if (error) throw std::runtime_error("WebSocket write failed: " + error.message());
        return true;
    }
    // The write's handler refers to this frame: end it before returning.
    abort();
    // Closing the socket makes the pending write complete with an error; waiting for that handler
    // keeps it from writing to error and done after they are gone. The connection is unusable
    // afterwards.
    run_until([&] { return done; }, std::chrono::steady_clock::now() + kDefaultTimeout);
    return false;
}

void WsClient::send_binary(std::string_view bytes) { write(bytes, true); }

void WsClient::ping(std::string_view payload) {
    boost::system::error_code error;
    bool done = false;
    ws_.async_ping(websocket::ping_data{payload.data(), payload.size()},
                   [&](boost::system::error_code ec) {
                       error = ec;
                       done = true;
                   });
    if (!run_until([&] { return done; }, std::chrono::steady_clock::now() + kDefaultTimeout)) {
        throw std::runtime_error("WebSocket ping timed out");
    }
    if (error) throw std::runtime_error("WebSocket ping failed: " + error.message());
}

std::optional<WsEvent> WsClient::next(std::chrono::milliseconds timeout) {
    // At most one read is outstanding; a read left running by a timed-out call stays in flight and
    // queues its message later, so nothing is lost to a timeout. Its handler captures only this.
    if (events_.empty() && !reading_) {
        reading_ = true;
        ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
            reading_ = false;
            // The peer's Close frame arrived; its reason becomes the event's text.
            if (ec == websocket::error::closed) {
                auto const& reason = ws_.reason().reason;
                events_.push_back(
                    {WsEvent::Kind::Close, std::string{reason.data(), reason.size()}, {}});
            } else if (ec) {
                events_.push_back({WsEvent::Kind::Error, {}, ec});
            } else {
                events_.push_back({ws_.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                                   beast::buffers_to_string(buffer_.data()),
                                   {}});
            }
            // Emptied so each message starts from an empty buffer.
            buffer_.consume(buffer_.size());
        });
    }
    if (!run_until([&] { return !events_.empty(); }, std::chrono::steady_clock::now() + timeout)) {
        return std::nullopt;
    }
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

boost::system::error_code WsClient::close(std::chrono::milliseconds timeout) {
    boost::system::error_code error;
    bool done = false;
    // Completes once the peer answers with its own Close or the operation fails.
    ws_.async_close(websocket::close_code::normal, [&](boost::system::error_code ec) {
        error = ec;
        done = true;
    });
    if (!run_until([&] { return done; }, std::chrono::steady_clock::now() + timeout)) {
        return asio::error::timed_out;
    }
    return error;
}

void WsClient::abort() {
    boost::system::error_code ignored;
    // Zero linger makes close reset the connection instead of shutting it down gracefully.
    ws_.next_layer().set_option(asio::socket_base::linger{true, 0}, ignored);
    ws_.next_layer().close(ignored);
}

}  // namespace e2e
