#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rpc/service.hpp"
#include "rpc/transport.hpp"
#include "util/uid.hpp"

namespace rpc {

/// The call executor of one connection: takes the transport messages of `transport.incoming`,
/// dispatches calls to `services`, routes stream traffic, and puts every reply into
/// `transport.outgoing` in envelopes whose origin is `own_address`. Calls and streams run as
/// tasks of their own on the awaiting coroutine's executor, which must be the connection's strand
/// (or a single-threaded context): all of them, and the executor itself, touch the connection's
/// registry and abort each other there.
///
/// Stops taking messages when the incoming queue is closed and drained, when a message of the
/// executor's own ("call_failure", "stream_closed") finds the outgoing queue closed, or when it is
/// cancelled (the connection racing it against the server's lifetime). However it stops, the work
/// of every route ends with it: calls and forwarding tasks are aborted, the consumers of streams
/// from the remote hand the failure "Connection lost" to their services after the buffered items,
/// and the tasks that services spawned for the connection are cancelled. It returns once every
/// one of those tasks has ended, so nothing of the connection outlives it.
boost::asio::awaitable<void> run_executor(util::Uid own_address, Transport transport,
                                          std::shared_ptr<ServiceRegistry const> services);

}  // namespace rpc
