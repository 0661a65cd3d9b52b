// TCP forwarding through the daemon: "connect" to a peer that the test listens with, and "accept"
// with the test connecting to the daemon's listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs_support.hpp"
#include "support/server_process.hpp"

using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// The service name passed to every invoke in this file; "connect" and "accept" are both its
// methods.
constexpr char const* kService = "zelko.api.TCPSocketApi";

// A blocking socket of the test's own, closed at the end.
struct Socket {
    // -1 marks "no descriptor", so the destructor closes nothing and tests can check fd >= 0 after
    // accept or dial.
    int fd = -1;
    explicit Socket(int f = -1) : fd(f) {}
    // The move leaves -1 behind, so the descriptor is closed once. Declaring a move constructor
    // deletes the implicit copy, which is what lets Dialled values live in a std::vector.
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }

    // Waits (bounded) until the socket can be read; false on timeout.
    bool readable(std::chrono::milliseconds timeout = 5s) const {
        // poll also reports hang-up and error conditions without asking for them. A reset or
        // closed peer therefore counts as readable, and the following recv reports it.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

    // What the socket reads until its end of file: the bytes, and the errno that ended the reading
    // instead (0 at end of file, ETIMEDOUT when nothing came for 5 s).
    std::pair<std::string, int> read_all() const {
        std::string data;
        char buffer[4096];
        while (true) {
            // The 5 s limit applies to each gap between arrivals, not to the whole read, so a slow
            // but steady stream keeps reading.
            if (!readable()) return {data, ETIMEDOUT};
            auto const n = ::recv(fd, buffer, sizeof buffer, 0);
            // A reset from the daemon ends here with ECONNRESET, after the bytes already received
            // are kept in `data`.
            if (n < 0) return {data, errno};
            if (n == 0) return {data, 0};
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void write(std::string_view data) const {
        // MSG_NOSIGNAL turns a write to a closed peer into -1 with EPIPE instead of SIGPIPE. A
        // short write also fails the assertion, and ASSERT in a void helper returns from this
        // helper only.
        ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }

    // Closes with a reset (RST) instead of an end of file.
    void reset() {
        ::linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(fd, -1));
    }

    // True once writing to the socket fails (the other end is closed), within 5 s.
    bool writes_fail() const {
        // The first sends after the peer closes can still succeed because the kernel queues them.
        // Only once the peer's RST comes back does send fail, hence the retry every 20 ms.
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// Port 0 asks bind to choose a free port; htons and htonl put port and address into network byte
// order.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening peer on 127.0.0.1 at a port the system chose.
struct Peer {
    // If socket fails the fd is -1, and the bind expectation below reports it.
    Socket listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    Peer() {
        auto address = loopback(0);
        EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener.fd, 8), 0);
        // getsockname reads back the port that bind chose for port 0.
        socklen_t size = sizeof address;
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }

    Socket accept() const {
        // Returns a Socket holding -1 when nobody connects within 5 s, so tests check fd instead
        // of blocking forever.
        if (!listener.readable()) return Socket{};
        return Socket{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    }
};

// A connection of the test's own to 127.0.0.1:`port`; -1 in `fd` with `error` set when refused.
struct Dialled {
    Socket socket;
    int error = 0;
};
Dialled dial(std::uint16_t port) {
    // The connect is blocking, so on return the connection is either established or refused.
    Dialled out{Socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}};
    auto address = loopback(port);
    if (::connect(out.socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        out.error = errno;
    }
    return out;
}

// The string member `name` of `message`, or "" when it has none.
std::string field(json::object const& message, char const* name) {
    // if_contains returns null for an absent member; a non-string value also yields "".
    auto const* value = message.if_contains(name);
    return value != nullptr && value->is_string() ? std::string{value->as_string()} : "";
}

// Each item is one base64 chunk. Decoding and concatenating makes the comparison independent of
// how the daemon split the data.
std::string joined(std::vector<json::value> const& items) {
    std::string out;
    for (auto const& item : items) out += e2e::unbase64(item.as_string());
    return out;
}

class TcpSocketApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The trace levels make the log lines that wait_for_stdout looks for appear.
        server_ = e2e::ServerProcess::start(
            {.log_level = "apis::tcp_socket_api=trace,apis::unix_socket_api=trace"});
        rpc_ = std::make_unique<e2e::RpcClient>(e2e::WsClient::connect(server_->port()));
    }

    // "connect" to `port` with the streams "in" and "out".
    e2e::CallReply connect(std::int64_t port) {
        // The tests refer to these stream names: they feed "in" and collect "out".
        return rpc_->invoke(kService, "connect",
                            {{"port", port}, {"input", "in"}, {"output", "out"}});
    }

    // Waits for the daemon's "stream_closed" of stream `id`, which the client feeds.
    bool daemon_closed(std::string const& id) {
        // Messages for other streams or of other types are skipped. Five seconds without any
        // message ends the wait with false.
        while (auto message = rpc_->next(5000ms)) {
            if (field(*message, "type") == "stream_closed" && field(*message, "streamId") == id) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<e2e::ServerProcess> server_;
    std::unique_ptr<e2e::RpcClient> rpc_;
};

TEST_F(TcpSocketApi, ConnectForwardsBothWaysAndEndingInputHalfCloses) {
    Peer peer;
    // Only the low 16 bits of the port count.
    auto reply = connect(65536 + peer.port);
    ASSERT_FALSE(reply.failure) << reply.request_error();
    EXPECT_TRUE(reply.result->is_null());
    auto socket = peer.accept();
    ASSERT_GE(socket.fd, 0);
    rpc_->feed("in", {json::value(e2e::base64("hello "))}, false);
    rpc_->feed("in", {json::value(e2e::base64("there"))});  // then "in" ends
    // End of file (0) rather than a reset shows the daemon half-closed its writing side once "in"
    // ended.
    auto [received, ended] = socket.read_all();
    EXPECT_EQ(received, "hello there");
    EXPECT_EQ(ended, 0) << "the peer reads end of file once the client's input ends";
    // The other direction is still open.
    socket.write("back");
    ::shutdown(socket.fd, SHUT_WR);
    // The peer's SHUT_WR above is what lets "out" end, so collect returns with closed set.
    auto out = rpc_->collect("out");
    EXPECT_TRUE(out.closed);
    EXPECT_FALSE(out.failure);
    EXPECT_EQ(joined(out.items), "back");
    EXPECT_TRUE(server_->wait_for_stdout("Connected to TcpStream { addr: 127.0.0.1:"));
    EXPECT_TRUE(server_->wait_for_stdout("Receiving: Base64("));
}

TEST_F(TcpSocketApi, AClosedPortFailsTheCallAndEndsBothStreams) {
    // Nothing listens on a port just picked as free, so the daemon's connect is refused.
    auto const port = e2e::pick_free_port();
    auto reply = connect(port);
    ASSERT_TRUE(reply.failure);
    EXPECT_EQ(reply.request_error(), e2e::os_error(ECONNREFUSED));
    auto out = rpc_->collect("out");
    EXPECT_TRUE(out.closed);
    EXPECT_TRUE(out.items.empty());
    // Besides failing the call, the daemon announces the end of the input stream "in" on its own.
    EXPECT_TRUE(daemon_closed("in"));
}

TEST_F(TcpSocketApi, ALargeTransferArrivesInChunksOfAtMost8192Bytes) {
    Peer peer;
    ASSERT_FALSE(connect(peer.port).failure);
    auto socket = peer.accept();
    std::string data(20000, '\0');
    // The bytes vary with the index, so a dropped, repeated or reordered chunk changes the joined
    // result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    socket.write(data);
    ::shutdown(socket.fd, SHUT_WR);
    auto out = rpc_->collect("out");
    ASSERT_TRUE(out.closed);
    // 20000 bytes in chunks of at most 8192 need at least three, e.g. 8192 + 8192 + 3616.
    EXPECT_GE(out.items.size(), 3u);
    for (auto const& item : out.items) EXPECT_LE(e2e::unbase64(item.as_string()).size(), 8192u);
    EXPECT_EQ(joined(out.items), data);
}

TEST_F(TcpSocketApi, AcceptHandsOutConnectionsInOrderUntilConnectionsCloses) {
    auto reply = rpc_->invoke(kService, "accept", {{"connections", "conns"}});
    ASSERT_FALSE(reply.failure) << reply.request_error();
    // The reply of "accept" is the port of the daemon's new listener.
    auto const port = static_cast<std::uint16_t>(reply.result->as_int64());
    rpc_->grant("conns", 10);
    std::vector<Dialled> clients;
    std::vector<json::array> pairs;
    // Each client waits for its own item before the next dials, so pairs[i] belongs to clients[i].
    for (int i = 0; i < 2; ++i) {
        clients.push_back(dial(port));
        ASSERT_EQ(clients.back().error, 0);
        std::optional<json::object> item;
        while (auto message = rpc_->next()) {
            if (field(*message, "type") == "stream_data" &&
                field(*message, "streamId") == "conns") {
                item = *message;
                break;
            }
        }
        ASSERT_TRUE(item);
        // Each item holds two stream names. The loop below uses [0] to read what the socket sends
        // and [1] to write to the socket.
        pairs.push_back(item->at("data").as_array());
        ASSERT_EQ(pairs.back().size(), 2u);
    }
    EXPECT_TRUE(server_->wait_for_stdout("new tcp socket connection created"));
    // Each pair belongs to the connection in the order they came.
    for (int i = 0; i < 2; ++i) {
        auto const& socket = clients[i].socket;
        auto const from_socket = std::string{pairs[i][0].as_string()};
        auto const to_socket = std::string{pairs[i][1].as_string()};
        socket.write("from " + std::to_string(i));
        ::shutdown(socket.fd, SHUT_WR);
        auto read = rpc_->collect(from_socket);
        EXPECT_TRUE(read.closed);
        EXPECT_EQ(joined(read.items), "from " + std::to_string(i));
        rpc_->feed(to_socket, {json::value(e2e::base64("to " + std::to_string(i)))});
        auto [received, ended] = socket.read_all();
        EXPECT_EQ(received, "to " + std::to_string(i));
        EXPECT_EQ(ended, 0);
    }
    // Once "connections" is closed the port takes no more connections.
    rpc_->close_stream("conns");
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    int refused = 0;
    // The listener may close a moment after "conns" does, so dialling is retried every 20 ms for
    // up to 5 s. A connection that succeeds is closed when its temporary Dialled is destroyed.
    while (refused != ECONNREFUSED && std::chrono::steady_clock::now() < deadline) {
        refused = dial(port).error;
        if (refused != ECONNREFUSED) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(refused, ECONNREFUSED);
}

TEST_F(TcpSocketApi, AFailedInputResetsThePeer) {
    Peer peer;
    ASSERT_FALSE(connect(peer.port).failure);
    auto socket = peer.accept();
    // The trailing true and error text make "in" end as a failure rather than cleanly. The bytes
    // fed before it still reach the peer.
    rpc_->feed("in", {json::value(e2e::base64("partial"))}, true, "upload cut off");
    auto [received, ended] = socket.read_all();
    EXPECT_EQ(received, "partial");
    EXPECT_EQ(ended, ECONNRESET) << "a cut-off upload must not look complete";
}

TEST_F(TcpSocketApi, APeerResetFailsOutput) {
    Peer peer;
    ASSERT_FALSE(connect(peer.port).failure);
    auto socket = peer.accept();
    // The RST makes the daemon's read fail, which ends "out" with a failure rather than a plain
    // close.
    socket.reset();
    auto out = rpc_->collect("out");
    EXPECT_TRUE(out.closed);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(field(*out.failure, "requestError"), e2e::os_error(ECONNRESET));
}

TEST_F(TcpSocketApi, ClosingBothStreamsClosesAnIdleSocket) {
    Peer peer;
    ASSERT_FALSE(connect(peer.port).failure);
    auto socket = peer.accept();
    rpc_->close_stream("in");
    rpc_->close_stream("out");
    // Once both streams are closed, the daemon's socket must close even though no data ever moved.
    EXPECT_TRUE(socket.writes_fail()) << "the daemon's socket stayed open behind closed streams";
}

TEST_F(TcpSocketApi, TheClientGoingAwayClosesItsListenersAndSockets) {
    Peer peer;
    ASSERT_FALSE(connect(peer.port).failure);
    auto connected = peer.accept();
    auto reply = rpc_->invoke(kService, "accept", {{"connections", "conns"}});
    ASSERT_FALSE(reply.failure);
    auto const port = static_cast<std::uint16_t>(reply.result->as_int64());
    rpc_->grant("conns", 10);
    auto accepted = dial(port);
    ASSERT_EQ(accepted.error, 0);
    bool delivered = false;
    // Any message on "conns" shows the daemon accepted the dialled connection before the client
    // disappears.
    while (auto message = rpc_->next()) {
        if (field(*message, "streamId") == "conns") {
            delivered = true;
            break;
        }
    }
    ASSERT_TRUE(delivered);
    // Resetting the WebSocket without a Close frame makes the daemon see its client vanish
    // abruptly.
    rpc_->ws().abort();
    EXPECT_TRUE(connected.writes_fail());
    EXPECT_TRUE(accepted.socket.writes_fail());
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    int refused = 0;
    while (refused != ECONNREFUSED && std::chrono::steady_clock::now() < deadline) {
        refused = dial(port).error;
        if (refused != ECONNREFUSED) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(refused, ECONNREFUSED);
}

}  // namespace
