#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/temp_dirs.hpp"
#include "server/access_token.hpp"
#include "util/termination.hpp"
#include "util/uid.hpp"

namespace server {

/// What start-up hands to the server.
struct ServerInputs {
    util::Uid instance;  ///< the daemon's own route address
    std::uint16_t port = 0;
    bool exposed = false;  ///< listen on 0.0.0.0 instead of 127.0.0.1
    std::vector<std::string> allowed_origins;
    /// When set, every handshake must carry the connection token with this digest.
    std::optional<TokenDigest> token;
    /// How long a new connection may take to complete its opening handshake.
    std::chrono::milliseconds handshake_timeout{30000};
    boost::asio::thread_pool::executor_type blocking;  ///< the runtime's blocking pool
    std::shared_ptr<fs::TempDirs> temp_dirs;           ///< disposed by start-up after the server
    /// Where each new connection runs (all of its tasks); called once per connection. When empty,
    /// every connection gets a strand of its own on the server's executor.
    std::function<boost::asio::any_io_executor()> connection_executor;
};

/// The server procedure: binds the listener (IPv4, SO_REUSEADDR, backlog 1024), accepts
/// connections until the first termination request (a closed channel counts as one), then shuts
/// down: ends the accept loop and every connection's executor run through the server's lifetime
/// and waits for the accept loop, at most 5 seconds. Open connections are not waited for.
/// Run on the runtime's io_context. Throws util::FatalError "failed to start server: ..." when the
/// listener cannot be bound.
boost::asio::awaitable<void> run_server(ServerInputs inputs, util::TerminationReceiver termination);

}  // namespace server
