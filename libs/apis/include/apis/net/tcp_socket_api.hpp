#pragma once

#include <string_view>

#include "rpc/service.hpp"
#include "util/error.hpp"

namespace apis {

/// The TCP forwarding service, registered as "zelko.api.TCPSocketApi".
///
/// "connect" (args "port", "input", "output") opens a TCP connection to 127.0.0.1 at the low 16
/// bits of "port" and answers null once it is established; then the bytes of "input" go to the
/// socket and what the socket reads comes back on "output", 8192 bytes at most per item.
/// "accept" (arg "connections") listens on 127.0.0.1 at a port the system chooses, answers the
/// port, and sends every accepted connection on "connections" as a pair of stream identifiers: the
/// stream of what the socket reads, then the stream of what the client writes to it.
///
/// Sockets stay on the runtime's workers. Every pump and accept loop is a task of the calling
/// connection: when the client goes away, its listeners and forwarded sockets close with it. A
/// client stream that fails resets its socket; a socket that fails to read fails its stream.
class TcpSocketApi final : public rpc::Service {
public:
    static constexpr std::string_view kName = "zelko.api.TCPSocketApi";

    [[nodiscard]] util::Result<rpc::PendingCall> call(rpc::ServiceCall call) const override;
};

}  // namespace apis
