#pragma once

#include <boost/asio/awaitable.hpp>

#include "byte_pumps.hpp"
#include "rpc/channels.hpp"
#include "rpc/codec.hpp"

// The two pumps of a forwarded TCP connection: the socket's bytes to the client's stream, and the
// client's stream to the socket. Each runs as a task of the client's connection; the socket
// closes when both have released it.

namespace apis {

/// Which pumps these are: those of "connect" (log target `apis::tcp_socket_api`) or those of a
/// connection that "accept" handed out (target `apis::unix_socket_api`). They log differently.
enum class SocketSide { Connected, Accepted };

/// Sends what the socket reads, one item per read of at most 8192 bytes, into `out` within the
/// client's credit. Ends at the socket's end of file (the stream ends normally), at a read error
/// (the stream fails with the error), when the client's stream can take nothing more, or when the
/// client closes the stream while the socket is quiet.
boost::asio::awaitable<void> socket_to_client(Descriptor socket, rpc::Sender<rpc::Base64Text> out,
                                              SocketSide side);

/// Writes the items of `in` to the socket. When the stream ends, the socket's writing direction is
/// shut down (the peer reads end of file) and its reading direction stays open. When the stream
/// fails (the client's failure, a closed route, a lost connection) the socket is reset, so that
/// the peer sees the transfer cut off, not complete. A failed write ends the pump.
boost::asio::awaitable<void> client_to_socket(Descriptor socket, rpc::Receiver<rpc::Base64> in,
                                              SocketSide side);

}  // namespace apis
