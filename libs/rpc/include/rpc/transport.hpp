#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "rpc/protocol.hpp"
#include "util/queue.hpp"

namespace rpc {

/// Capacity of each of a connection's two message queues.
inline constexpr std::size_t kQueueCapacity = 1024;
/// Bound on the text that each of a connection's two message queues holds (by
/// `transport_text_estimate`): a client that stops reading stops the daemon's senders, and one that
/// sends faster than the daemon works stops being read, long before its messages fill the memory.
/// A stream's credit of 100 items of 8 KiB, or a batch of uploaded chunks, fits many times over.
inline constexpr std::size_t kQueueBytes = 16 * 1024 * 1024;
/// Bound on the items that the buffers of one connection's streams from the client hold (by the
/// size of their text). Past it the executor takes no further message from the client until the
/// services have taken enough: a client that ignores its credit is held back by TCP. Streams that
/// keep to their credit (100 items of 64 KiB chunks each) stay far below it.
inline constexpr std::size_t kStreamBufferBytes = 64 * 1024 * 1024;
/// Streams that one connection may have open at a time, in both directions. A call whose
/// arguments would open more fails, so that a client cannot pile up streams (each may hold a
/// descriptor, a pump and a waiting writer) for as long as it stays.
inline constexpr std::size_t kMaxOpenStreams = 1024;
/// Calls of one connection that may run at a time. The executor takes no further message from
/// the client while this many run, so a client that pipelines calls without reading their
/// results is held back by TCP, not by the daemon's memory.
inline constexpr std::size_t kMaxCallsInFlight = 64;

/// Why a connection's socket stopped.
struct SocketStatus {
    enum class Kind { SocketFailed, SocketClosed, Stopped };
    Kind kind = Kind::Stopped;
    std::string error;  // the WebSocket or I/O error's debug form, for SocketFailed

    /// "SocketFailed(<error>)", "SocketClosed" or "Stopped".
    [[nodiscard]] std::string debug() const;
};

/// What the call executor gets for one connection. The sender loop ends (and closes the
/// WebSocket) once every copy of `outgoing` is released and the queue is drained; the receiver
/// loop stops when `incoming` is released.
struct Transport {
    util::QueueSender<TransportMessage> outgoing;
    util::QueueReceiver<TransportMessage> incoming;
};

/// The loops' ends of a connection's two queues.
struct TransportLoops {
    util::QueueSender<TransportMessage> incoming;    ///< filled by the receiver loop
    util::QueueReceiver<TransportMessage> outgoing;  ///< drained by the sender loop
};

/// The two queues of one connection (kQueueCapacity messages and kQueueBytes each), split into
/// the executor's ends and the loops' ends.
[[nodiscard]] std::pair<Transport, TransportLoops> make_transport();

}  // namespace rpc
