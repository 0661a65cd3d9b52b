#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/frame_socket.hpp"
#include "rpc/transport.hpp"

namespace rpc {

/// An established WebSocket over an accepted TCP connection. Only the declaration lives here; the
/// files that operate on it include <boost/beast/websocket.hpp> themselves.
using WebSocket = boost::beast::websocket::stream<FrameSocket>;

/// Runs the transport of one established WebSocket until both of its loops have ended, and
/// returns the reason why the first one ended (also logged at Trace as "[<name>] Socket status
/// changed to <status>"). The loops run as children of this call, on the caller's executor (the
/// connection's strand):
/// - the receiver loop reads messages; each text message is decoded as one transport message and
///   put into `loops.incoming` (waiting for room), an undecodable one is logged at Error and
///   skipped, binary and pong messages are logged at Warn and ignored, pings are answered by the
///   WebSocket layer; it ends at the peer's Close or end of stream, at a socket error, or when it
///   finds the incoming queue's receiver gone;
/// - the sender loop writes every message taken from `loops.outgoing` as one text message; once
///   every sending end of that queue is released and the queue is drained, it sends a Close
///   without status and ends.
/// `name` (the peer address followed by " connection") prefixes the log lines.
[[nodiscard]] boost::asio::awaitable<SocketStatus> run_transport(std::shared_ptr<WebSocket> ws,
                                                                 std::string name,
                                                                 TransportLoops loops);

/// Debug rendering of a WebSocket or I/O error for log lines and `SocketStatus`:
/// the error's message followed by its category and value in brackets,
/// e.g. "Connection reset by peer [system:104]".
[[nodiscard]] std::string error_debug(boost::system::error_code const& ec);

}  // namespace rpc
