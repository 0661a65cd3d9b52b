/*
 * Runs the two directions of a forwarded socket as coroutines that share one Descriptor.
 * socket_to_client feeds the socket's reads through pump_out into the client's Base64Text stream.
 * client_to_socket feeds the client's Base64 stream through pump_in into the socket. A failed
 * inbound stream resets the socket, which also ends the other pump's waits; a normal end only
 * shuts down the writing direction. SocketSide selects the log target and wording for each error.
 */
#include "socket_pumps.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logging.hpp"
#include "util/error.hpp"

namespace apis {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnectTarget = "apis::tcp_socket_api";
constexpr std::string_view kAcceptedTarget = "apis::unix_socket_api";

// Closes the socket so that the peer sees a reset (ECONNRESET), not an end of file. The other
// pump's waits on it end with it.
void reset(Descriptor const& socket) {
    // Nothing to do if the socket is already closed, for example by the other pump.
    if (!socket->is_open()) return;
    ::linger abort{1, 0};
    (void)::setsockopt(socket->native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // A linger of zero seconds makes the close send a reset. Errors from setsockopt and close are
    // ignored because the socket is torn down either way.
    boost::system::error_code ignored;
    socket->close(ignored);
}

}  // namespace

asio::awaitable<void> socket_to_client(Descriptor socket, rpc::Sender<rpc::Base64Text> out,
                                       SocketSide side) {
    using namespace asio::experimental::awaitable_operators;
    // Chunks pass to the stream unchanged.
    auto wrap = [](rpc::Base64Text chunk) { return chunk; };
    auto fail = [side](rpc::Sender<rpc::Base64Text>& sender,
                       util::Error const& error) -> asio::awaitable<void> {
        // Read errors are logged only for accepted sockets. Connected ones just fail the stream.
        if (side == SocketSide::Accepted) {
            logging::error(kAcceptedTarget, "spawn_socket_reader: {}", error.message());
        }
        (void)co_await sender.fail(error);
    };
    auto pump = [&]() -> asio::awaitable<PumpOutEnd> {
        co_return co_await pump_out(readiness_source(socket), out, wrap, fail);
    };
    // A client that closes its stream while the peer is quiet ends the pump at once.
    auto const end = co_await (pump() || out.closed());
    // Index 0 means the pump finished first. ClientGone (the stream could take no more) is logged
    // as a send error. When out.closed() wins instead, nothing is logged.
    if (end.index() == 0 && std::get<0>(end) == PumpOutEnd::ClientGone) {
        if (side == SocketSide::Connected) {
            logging::error(kConnectTarget, "Error on writing to chan: SendError");
        } else {
            logging::error(kAcceptedTarget, "spawn_socket_reader: {}", rpc::kSendErrorText);
        }
    }
    // The sender is released however the pump ended, which ends the client's stream.
    out.release();
}

asio::awaitable<void> client_to_socket(Descriptor socket, rpc::Receiver<rpc::Base64> in,
                                       SocketSide side) {
    ChunkObserver observe;
    // The trace observer is built only when trace logging is on for the connect target, so chunks
    // are not re-encoded for nothing.
    if (side == SocketSide::Connected && logging::enabled(logging::Level::Trace, kConnectTarget)) {
        observe = [](std::span<std::uint8_t const> bytes) {
            logging::trace(kConnectTarget, "Receiving: {}", rpc::debug_string(rpc::Base64{bytes}));
        };
    }
    auto sink = readiness_sink(socket, std::move(observe));
    auto end = co_await pump_in(in, *sink);
    // Closes the receiver so the client can send nothing more once the pump has stopped.
    in.close();
    // A failed write is logged and then falls through to the write shutdown below, not to a reset.
    if (!end.written) {
        auto const text = end.written.error().message();
        if (side == SocketSide::Connected) {
            logging::error(kConnectTarget, "Error on writing to tcp socket: {}", text);
        } else {
            logging::error(kAcceptedTarget, "spawn_socket_writer: {}", text);
        }
    } else if (end.failure) {
        if (side == SocketSide::Accepted) {
            logging::error(kAcceptedTarget, "spawn_socket_writer: {}",
                           logging::outside(rpc::debug_string(*end.failure)));
        }
        // Resetting instead of half-closing makes the peer see the transfer cut off.
        reset(socket);
        co_return;
    }
    // A normal end, and a failed write, shut down only the writing direction. Reading stays open
    // for socket_to_client.
    if (socket->is_open()) (void)::shutdown(socket->native_handle(), SHUT_WR);
}

}  // namespace apis
