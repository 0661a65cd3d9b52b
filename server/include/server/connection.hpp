#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/access_token.hpp"
#include "util/lifetime.hpp"
#include "util/uid.hpp"

namespace rpc {
class ServiceRegistry;
}

namespace server {

/// What every connection of one server shares. Handles only, so it is copied into each task.
struct ConnectionShared {
    util::Uid instance;          ///< the daemon's own route address
    util::LifetimeRef lifetime;  ///< the server's lifetime; its end abandons the executor run
    /// Origin header values whose handshakes are accepted; requests without Origin always are.
    std::shared_ptr<std::vector<std::string> const> allowed_origins;
    /// When set, a handshake must carry the connection token with this digest.
    std::optional<TokenDigest> token;
    /// How long a new connection may take to complete its opening handshake.
    std::chrono::milliseconds handshake_timeout{30000};
    /// The services that every connection's calls are dispatched to; read-only once shared.
    std::shared_ptr<rpc::ServiceRegistry const> services;
    /// Held by the accept loop and by every connection task until its very end: released by the
    /// last of them, it terminates the lifetime by which the shutdown knows that all have ended.
    std::shared_ptr<util::Lifetime> open;
};

/// Starts the task that serves one accepted TCP connection on the socket's executor (a worker of
/// the connection's own, or its own strand), where all its tasks run: the WebSocket handshake with
/// the Origin check, then the transport and the executor run, raced against `shared.lifetime`.
/// After the lifetime's end the connection sends its Close and ends within a few seconds; the
/// server awaits it through `shared.open`. `name` is the peer address followed by
/// " connection". Failures are logged by the task and end only this connection.
void spawn_connection(boost::asio::ip::tcp::socket socket, std::string name,
                      ConnectionShared shared);

}  // namespace server
