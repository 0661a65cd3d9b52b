#include "server/connection.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/logging.hpp"
#include "rpc/executor.hpp"
#include "rpc/service.hpp"
#include "rpc/socket.hpp"
#include "util/lifetime.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace server {
namespace {

constexpr std::string_view kLogTarget = "server";
constexpr auto kTrimAgainAfter = std::chrono::seconds(1);
// How long a connection may take to close after the server's stop: its Close answered, its calls
// ended. Well within the shutdown's own limit of 5 seconds.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// Browsers send an Origin header with every WebSocket handshake, native clients normally none. A
// page on any site could otherwise reach the daemon through the user's browser, so a handshake
// that names an origin must name one that was allowed on the command line.
std::optional<std::string> refused_origin(http::request<http::empty_body> const& request,
                                          std::vector<std::string> const& allowed) {
    auto const [first, last] = request.equal_range(http::field::origin);
    for (auto field = first; field != last; ++field) {
        auto const origin = field->value();
        if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
            return std::string{origin};
        }
    }
    return std::nullopt;
}

// Without a token the daemon serves whoever reaches its port. With one, a handshake must carry it
// as "Authorization: Bearer <token>" or as the query parameter "token".
bool carries_token(http::request<http::empty_body> const& request, TokenDigest const& token) {
    auto const [first, last] = request.equal_range(http::field::authorization);
    for (auto field = first; field != last; ++field) {
        auto const offered = bearer_token(field->value());
        if (offered && token_matches(token, *offered)) return true;
    }
    auto const offered = query_token(request.target());
    return offered && token_matches(token, *offered);
}

// Answers 403 with `body` and ends the connection. The peer may be gone already; the refusal is
// logged by the caller either way.
asio::awaitable<void> refuse(rpc::WebSocket& ws, unsigned version, std::string body) {
    http::response<http::string_body> response{http::status::forbidden, version};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(ws.next_layer(), response, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
}

// Performs the server side of the opening handshake. Returns the reason it failed, if it did.
asio::awaitable<std::optional<std::string>> handshake(rpc::WebSocket& ws,
                                                      ConnectionShared const& shared) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [read_error, size] = co_await http::async_read(ws.next_layer(), buffer, request,
                                                        asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return rpc::error_debug(read_error);
    if (shared.token && !carries_token(request, *shared.token)) {
        co_await refuse(ws, request.version(), "Connection token missing or wrong\n");
        co_return std::string{"connection token missing or wrong, answered 403 Forbidden"};
    }
    if (auto origin = refused_origin(request, *shared.allowed_origins)) {
        co_await refuse(ws, request.version(), "Origin not allowed\n");
        co_return fmt::format("origin \"{}\" is not allowed, answered 403 Forbidden",
                              logging::outside_cut(*origin));
    }
    auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return rpc::error_debug(accept_error);
    co_return std::nullopt;
}

// After the server's stop, gives the connection kCloseGrace to close in order, then closes its
// socket, which ends every operation on it. Never ends by itself: the connection's end cancels it.
asio::awaitable<void> cut_off_after_stop(std::shared_ptr<rpc::WebSocket> ws,
                                         util::LifetimeRef lifetime) {
    co_await lifetime.wait();
    co_await util::sleep(kCloseGrace);
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_await util::park();
}

asio::awaitable<void> run_connection(tcp::socket socket, std::string name,
                                     ConnectionShared shared) {
    // Replies are small and often written back to back; do not hold them for the peer's ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay{true}, ignored);
    auto ws = std::make_shared<rpc::WebSocket>(std::move(socket));
    // The opening and the closing handshakes are bounded; an established connection may stay
    // quiet for as long as its client likes.
    ws->set_option(websocket::stream_base::timeout{shared.handshake_timeout,
                                                   websocket::stream_base::none(), false});
    // A peer that connects and never completes its request would hold a descriptor for ever:
    // the socket is closed when the deadline passes, which ends the reading.
    auto deadline =
        std::make_shared<asio::steady_timer>(ws->get_executor(), shared.handshake_timeout);
    auto const expired = std::make_shared<bool>(false);
    deadline->async_wait([ws, expired](boost::system::error_code ec) {
        if (ec) return;
        *expired = true;
        boost::system::error_code closing;
        ws->next_layer().next_layer().close(closing);
    });
    auto failure = co_await handshake(*ws, shared);
    deadline->cancel();
    if (*expired) {
        failure = fmt::format("handshake not completed within {} ms, connection closed",
                              shared.handshake_timeout.count());
    }
    if (failure) {
        logging::error(kLogTarget, "ws error: {}", *failure);
        co_return;
    }
    auto [transport, loops] = rpc::make_transport();
    // The executor ends when the peer leaves, or at the server's stop; its end releases the
    // queue ends, so the sender loop sends the Close, and the receiver loop ends at the peer's
    // answer. A peer that does not answer, or does not read, is cut off after kCloseGrace.
    auto serve = [&]() -> asio::awaitable<void> {
        co_await util::run(shared.lifetime, rpc::run_executor(shared.instance, std::move(transport),
                                                              shared.services));
    };
    co_await ((rpc::run_transport(ws, name, std::move(loops)) && serve()) ||
              cut_off_after_stop(ws, shared.lifetime));
    // The allocator keeps up to 4 MiB free at the top of the heap and nothing below it: what a
    // busy connection took goes back to the system once it has ended, and once more a moment
    // later for what its calls still held on the blocking pool.
    malloc_trim(0);
    if (co_await util::run(shared.lifetime, util::sleep(kTrimAgainAfter))) malloc_trim(0);
}

}  // namespace

void spawn_connection(tcp::socket socket, std::string name, ConnectionShared shared) {
    auto const executor = socket.get_executor();
    auto task_name = name;
    util::spawn(executor, run_connection(std::move(socket), std::move(name), std::move(shared)),
                std::move(task_name));
}

}  // namespace server
