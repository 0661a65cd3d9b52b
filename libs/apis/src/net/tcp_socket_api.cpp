/*
 * Serves the "connect" and "accept" methods, which forward TCP connections on the IPv4 loopback
 * interface to the rpc client. connect opens a socket to a given loopback port and joins it to the
 * client's "input" and "output" streams. accept listens on a system-chosen loopback port, replies
 * with that port, and sends each accepted connection to the client as a ConnectionPair of new
 * streams. In both cases the socket becomes a shared Descriptor passed to start_pumps, which runs
 * the two pumps as tasks of the client's TaskGroup. Setup failures close or release the streams
 * already taken, so the client sees them end.
 */
#include "apis/net/tcp_socket_api.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "byte_pumps.hpp"
#include "logging/logging.hpp"
#include "rpc/channels.hpp"
#include "rpc/codec.hpp"
#include "socket_pumps.hpp"
#include "take_args.hpp"
#include "util/task.hpp"
#include "util/task_group.hpp"

namespace apis {

/// One accepted connection as the client sees it: the stream of what the socket reads, and the
/// stream of what the client writes to the socket.
struct ConnectionPair {
    // What the socket reads, as the client receives it.
    rpc::Receiver<rpc::Base64Text> from_socket;
    rpc::Sender<rpc::Base64> to_socket;
};

}  // namespace apis

/// A JSON array of the two stream identifiers, in that order.
template <>
struct rpc::Codec<apis::ConnectionPair> {
    // from_socket is encoded first, so array[0] is the read stream and array[1] the write stream.
    // The first failure stops encoding.
    static util::Result<void> encode(apis::ConnectionPair& pair, boost::json::value& out,
                                     StreamScope* scope) {
        auto& array = out.emplace_array();
        array.resize(2);
        if (auto r = encode_into(pair.from_socket, array[0], scope); !r) return r;
        return encode_into(pair.to_socket, array[1], scope);
    }
};

namespace apis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "apis::tcp_socket_api";
// After the process or the system ran out of descriptors, the accept loop waits this long before
// it tries again, so that it does not spin.
constexpr auto kExhaustionPause = std::chrono::milliseconds(100);

// The connected socket as a descriptor that both pumps share; it closes when both let it go.
util::Result<Descriptor> share(tcp::socket socket) {
    // The executor is taken before the release so that the descriptor runs on the same one.
    auto executor = socket.get_executor();
    boost::system::error_code ec;
    // release hands the fd over, so the tcp::socket no longer closes it; from here the
    // stream_descriptor owns it.
    int const fd = socket.release(ec);
    if (ec) return util::Error::from_code(ec);
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
    // If this fails, the descriptor is dropped on return and closes the fd.
    descriptor->non_blocking(true, ec);
    if (ec) return util::Error::from_code(ec);
    return descriptor;
}

std::string describe(tcp::socket& socket) {
    boost::system::error_code ec;
    // Endpoint errors are ignored because the text only feeds a trace line.
    auto const local = socket.local_endpoint(ec);
    auto const peer = socket.remote_endpoint(ec);
    return fmt::format("TcpStream {{ addr: {}:{}, peer: {}:{}, fd: {} }}",
                       local.address().to_string(), local.port(), peer.address().to_string(),
                       peer.port(), socket.native_handle());
}

void start_pumps(util::TaskGroup const& tasks, Descriptor socket, rpc::Receiver<rpc::Base64> in,
                 rpc::Sender<rpc::Base64Text> out, SocketSide side) {
    // The socket is copied into the first pump and moved into the second, so both hold the shared
    // descriptor.
    tasks.spawn(client_to_socket(socket, std::move(in), side), "TCPSocketApi client to socket");
    tasks.spawn(socket_to_client(std::move(socket), std::move(out), side),
                "TCPSocketApi socket to client");
}

util::Result<rpc::PendingCall> connect_method(rpc::Arguments& args, util::TaskGroup const& tasks) {
    auto a = take_args<std::int32_t, rpc::Receiver<rpc::Base64>, rpc::Sender<rpc::Base64Text>>(
        args, {"port", "input", "output"});
    if (!a) return a.error();
    auto [port, input, output] = std::move(*a);
    return rpc::PendingCall{
        [tasks, port = static_cast<std::uint16_t>(port & 0xFFFF), input = std::move(input),
         output =
             std::move(output)]() mutable -> asio::awaitable<util::Result<boost::json::value>> {
            tcp::socket socket{co_await asio::this_coro::executor};
            tcp::endpoint const target{asio::ip::address_v4::loopback(), port};
            auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Both streams end with the call: "input" closed, "output" ended.
                input.close();
                output.release();
                co_return util::Error::from_code(ec);
            }
            logging::trace(kLogTarget, "Connected to {}", describe(socket));
            auto shared = share(std::move(socket));
            if (!shared) {
                input.close();
                output.release();
                co_return shared.error();
            }
            start_pumps(tasks, std::move(*shared), std::move(input), std::move(output),
                        SocketSide::Connected);
            // The call's result is a JSON null. Data flows only through the two streams.
            co_return boost::json::value{};  // null
        }};
}

// Accepts connections until the client closes "connections" or cannot take another pair. Each
// connection's pumps join the client's connection like the loop itself.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                  rpc::Sender<ConnectionPair> connections, util::TaskGroup tasks) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        // Races the accept against the client closing "connections", so the loop does not wait
        // forever after the client has left.
        auto accepted = co_await (listener->async_accept(asio::as_tuple(asio::use_awaitable)) ||
                                  connections.closed());
        if (accepted.index() == 1) break;  // the client closed "connections"
        auto [ec, socket] = std::move(std::get<0>(accepted));
        if (ec) {
            auto const error = util::Error::from_code(ec);
            logging::warn(kLogTarget, "Failed to accept connection: {}", error.message());
            // An accept error never ends the loop. Only resource exhaustion pauses before the
            // retry.
            if (util::is_resource_exhaustion(error)) co_await util::sleep(kExhaustionPause);
            continue;
        }
        logging::trace(kLogTarget, "new tcp socket connection created");
        auto shared = share(std::move(socket));
        if (!shared) {
            logging::warn(kLogTarget, "Failed to accept connection: {}", shared.error().message());
            continue;
        }
        // Each connection gets its own pair of channels. The client receives the read end of the
        // socket's data and the send end toward the socket.
        auto [from_tx, from_rx] = rpc::make_channel<rpc::Base64Text>(1);
        auto [to_tx, to_rx] = rpc::make_channel<rpc::Base64>(1);
        ConnectionPair pair{std::move(from_rx), std::move(to_tx)};
        // If the send fails, shared holds the only reference and closes the socket when it goes
        // out of scope.
        if (!co_await connections.send(std::move(pair))) break;  // the socket closes here
        start_pumps(tasks, std::move(*shared), std::move(to_rx), std::move(from_tx),
                    SocketSide::Accepted);
    }
    // Ends the "connections" stream for the client.
    connections.release();
}

util::Result<rpc::PendingCall> accept_method(rpc::Arguments& args, util::TaskGroup const& tasks) {
    auto a = take_args<rpc::Sender<ConnectionPair>>(args, {"connections"});
    if (!a) return a.error();
    return rpc::PendingCall{[tasks, connections = std::get<0>(std::move(*a))]() mutable
                            -> asio::awaitable<util::Result<std::uint16_t>> {
        logging::trace(kLogTarget, "Creating a tcp socket");
        // The listener is shared so that the accept loop task keeps it alive after this call
        // returns.
        auto listener = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
        // Port 0 lets the system pick a free port, which is read back into bound.
        tcp::endpoint const local{asio::ip::address_v4::loopback(), 0};
        boost::system::error_code ec;
        listener->open(local.protocol(), ec);
        // Each step runs only if the previous ones succeeded, so the first error is the one
        // reported.
        if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) listener->bind(local, ec);
        if (!ec) listener->listen(1024, ec);
        tcp::endpoint bound;
        if (!ec) bound = listener->local_endpoint(ec);
        if (ec) {
            // On a setup failure, "connections" is released so the client sees the stream end.
            connections.release();
            co_return util::Error::from_code(ec);
        }
        tasks.spawn(accept_loop(listener, std::move(connections), tasks),
                    "TCPSocketApi accept loop");
        // The port is sent back before any connection has been accepted.
        co_return bound.port();
    }};
}

}  // namespace

util::Result<rpc::PendingCall> TcpSocketApi::call(rpc::ServiceCall call) const {
    rpc::Arguments args{call.args, call.scope};
    if (call.method == "connect") return connect_method(args, call.tasks);
    if (call.method == "accept") return accept_method(args, call.tasks);
    // Any other method name is rejected as unknown.
    return rpc::unknown_method(call);
}

}  // namespace apis
