#include "server/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "apis/exec/exec_api.hpp"
#include "apis/fs/fs_api.hpp"
#include "apis/net/tcp_socket_api.hpp"
#include "apis/watch/watch_api.hpp"
#include "logging/logging.hpp"
#include "rpc/service.hpp"
#include "server/connection.hpp"
#include "util/error.hpp"
#include "util/lifetime.hpp"
#include "util/task.hpp"
#include "watch/watcher.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace server {
namespace {

constexpr std::string_view kLogTarget = "server";
constexpr int kListenBacklog = 1024;
constexpr auto kShutdownLimit = 5s;
// Pause after an accept error that only time can mend (no descriptors or memory left), so that
// the loop does not spin while the condition lasts.
constexpr auto kAcceptBackoff = 100ms;

[[nodiscard]] util::Result<tcp::acceptor> bind_listener(asio::any_io_executor executor,
                                                        std::uint16_t port, bool exposed) {
    tcp::endpoint const endpoint{
        exposed ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback(), port};
    tcp::acceptor acceptor{std::move(executor)};
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address{true}, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec) return util::Error::from_code(ec).context("failed to bind tcp listener");
    return acceptor;
}

// Accepts connections until `shared.lifetime` ends. `finished` is released with this frame, which
// tells the shutdown that the loop is over, however it ended.
asio::awaitable<void> accept_connections(tcp::acceptor acceptor, ConnectionShared shared,
                                         std::function<asio::any_io_executor()> connection_executor,
                                         [[maybe_unused]] util::Lifetime finished) {
    auto const executor = acceptor.get_executor();
    while (true) {
        tcp::endpoint peer;
        asio::any_io_executor const target =
            connection_executor ? connection_executor() : asio::make_strand(executor);
        auto outcome =
            co_await (acceptor.async_accept(target, peer, asio::as_tuple(asio::use_awaitable)) ||
                      shared.lifetime.wait());
        if (outcome.index() == 1) break;
        auto [ec, socket] = std::get<0>(std::move(outcome));
        if (ec) {
            // Accept errors pass (a peer that gave up, no descriptors left for a while): keep
            // accepting, or the daemon would stay deaf for good.
            auto const error = util::Error::from_code(ec);
            logging::warn(kLogTarget, "Failed to accept connection: {}", error.report());
            if (util::is_resource_exhaustion(error)) {
                co_await util::run(shared.lifetime, util::sleep(kAcceptBackoff));
            }
            continue;
        }
        auto address = fmt::format("{}:{}", peer.address().to_string(), peer.port());
        logging::debug(kLogTarget, "Accepted connection from {}", address);
        spawn_connection(std::move(socket), address + " connection", shared);
    }
}

// The watcher's event loop, held by the server until the watcher stops.
asio::awaitable<void> run_watcher(std::shared_ptr<watch::Watcher> watcher,
                                  [[maybe_unused]] util::Lifetime finished) {
    co_await watcher->run();
}

}  // namespace

asio::awaitable<void> run_server(ServerInputs inputs, util::TerminationReceiver termination) {
    auto const executor = co_await asio::this_coro::executor;
    // The file watcher, the service registry and the services are created here, before the
    // listener, and shared with every connection through ConnectionShared.
    auto acceptor = bind_listener(executor, inputs.port, inputs.exposed);
    if (!acceptor) {
        throw util::FatalError(acceptor.error().context("failed to start server").report());
    }

    auto watcher = watch::Watcher::create(executor, inputs.blocking);
    if (!watcher) {
        throw util::FatalError(watcher.error().context("Failed to create watcher").report());
    }
    util::Lifetime watch_loop;
    auto const watch_loop_ended = watch_loop.ref();
    util::spawn(executor, run_watcher(*watcher, std::move(watch_loop)), "watch loop");

    util::Lifetime lifetime;
    util::Lifetime accept_loop;
    auto const accept_loop_ended = accept_loop.ref();
    auto open = std::make_shared<util::Lifetime>();
    auto const all_closed = open->ref();
    // The services are registered here, before any connection can call them.
    auto services = std::make_shared<rpc::ServiceRegistry>();
    services->register_service(std::string{apis::FsApi::kName},
                               apis::FsApi{inputs.instance, inputs.temp_dirs, inputs.blocking});
    services->register_service(std::string{apis::TcpSocketApi::kName}, apis::TcpSocketApi{});
    services->register_service(std::string{apis::ExecApi::kName}, apis::ExecApi{inputs.blocking});
    services->register_service(std::string{apis::WatchApi::kName},
                               apis::WatchApi{*watcher, inputs.blocking});
    ConnectionShared shared{
        inputs.instance,
        lifetime.ref(),
        std::make_shared<std::vector<std::string> const>(std::move(inputs.allowed_origins)),
        inputs.token,
        inputs.handshake_timeout,
        std::move(services),
        std::move(open)};
    util::spawn(executor,
                accept_connections(std::move(*acceptor), std::move(shared),
                                   std::move(inputs.connection_executor), std::move(accept_loop)),
                "accept loop");

    co_await termination.recv();  // a closed channel counts as a request
    logging::debug(kLogTarget, "Terminating daemon services");

    auto shut_down = [&]() -> asio::awaitable<void> {
        logging::debug(kLogTarget, "Shutting down server");
        lifetime.terminate();
        co_await accept_loop_ended.wait();
        // Every open connection sends its Close and ends.
        co_await all_closed.wait();
        (*watcher)->stop();
        co_await watch_loop_ended.wait();
        logging::debug(kLogTarget, "Server is shut down");
    };
    auto const outcome = co_await (shut_down() || util::sleep(kShutdownLimit));
    if (outcome.index() == 1) logging::error(kLogTarget, "Shutdown timed out");
}

}  // namespace server
