#pragma once

#include <cstddef>
#include <string>

#include "rpc/protocol.hpp"
#include "util/queue.hpp"

namespace rpc {

/// Capacity of each of a connection's two message queues.
inline constexpr std::size_t kQueueCapacity = 1024;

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
/// loop stops when `incoming` is released. `status` receives the final SocketStatus once.
struct Transport {
    util::QueueSender<TransportMessage> outgoing;
    util::QueueReceiver<TransportMessage> incoming;
    util::QueueReceiver<SocketStatus> status;
};

}  // namespace rpc
