#include "rpc/socket.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/logging.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace rpc {
namespace {

constexpr std::string_view kLogTarget = "rpc::socket";

// The sender loop writes at most this many messages in one batch. A stream's items reach the
// outgoing queue one per round or two of the connection's tasks (every hop between a pump, its
// local queue of one item and the stream's forwarding task is a wake-up), so before it writes, the
// sender lets those tasks run while they keep adding to the queue: for at most kGatherRounds
// rounds, and no longer than kIdleRounds rounds in a row that added nothing. A lone reply waits
// three rounds, a streaming read leaves in batches of 64 frames, one system call each instead of
// one per frame (515 calls for 256 MiB instead of 26,727, which cost a quarter of the read speed).
constexpr std::size_t kBatchMessages = 64;
constexpr int kGatherRounds = 128;
constexpr int kIdleRounds = 3;

// A read buffer that grew beyond this for one large message is given back afterwards, so an idle
// connection does not keep the memory of its largest message. Uploads come in frames of about
// 90 KB, which fit.
constexpr std::size_t kKeptBufferCapacity = 256 * 1024;

// How one of the two loops ended.
struct LoopEnd {
    enum class Kind { Failed, PeerClosed, Stopped };
    Kind kind = Kind::Stopped;
    boost::system::error_code error;  // for Failed
};

// "Binary([104, 105])"; long payloads show their first bytes and their length.
std::string payload_debug(std::string_view kind, std::string_view bytes) {
    constexpr std::size_t kShown = 32;
    std::string out = fmt::format("{}([", kind);
    for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
        if (i > 0) out += ", ";
        out += fmt::to_string(static_cast<unsigned char>(bytes[i]));
    }
    if (bytes.size() > kShown) {
        out += fmt::format(", ..] ({} bytes))", bytes.size());
    } else {
        out += "])";
    }
    return out;
}

std::string_view buffer_text(beast::flat_buffer const& buffer) {
    auto const data = buffer.cdata();
    return {static_cast<char const*>(data.data()), data.size()};
}

void release_buffer(beast::flat_buffer& buffer) {
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
}

asio::awaitable<LoopEnd> receive_messages(std::shared_ptr<WebSocket> ws,
                                          util::QueueSender<TransportMessage> incoming,
                                          std::string name) {
    // Pings are answered by the WebSocket layer; control frames never reach the read below.
    ws->control_callback([name](websocket::frame_type kind, std::string_view payload) {
        if (kind == websocket::frame_type::ping) {
            logging::trace(kLogTarget, "[{}] Received Ping", name);
        } else if (kind == websocket::frame_type::pong) {
            logging::warn(kLogTarget, "[{}] Ignoring received {}", name,
                          payload_debug("Pong", payload));
        }
    });
    beast::flat_buffer buffer;
    while (true) {
        auto [ec, size] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec == websocket::error::closed) {
            logging::debug(kLogTarget, "[{}] Received CloseFrame", name);
            co_return LoopEnd{LoopEnd::Kind::PeerClosed, {}};
        }
        if (ec == asio::error::eof) {
            logging::trace(kLogTarget,
                           "[{}] Socket is closed by other side, receiver job shut down", name);
            co_return LoopEnd{LoopEnd::Kind::PeerClosed, {}};
        }
        if (ec == asio::error::operation_aborted) {
            // The sender loop is closing the WebSocket: the close takes over the reading side
            // and waits for the peer's Close itself.
            logging::trace(kLogTarget, "[{}] Websocket is closing, receiver job shut down", name);
            co_return LoopEnd{LoopEnd::Kind::Stopped, {}};
        }
        if (ec) {
            logging::error(kLogTarget, "[{}] Websocket error {}", name, error_debug(ec));
            co_return LoopEnd{LoopEnd::Kind::Failed, ec};
        }
        auto const text = buffer_text(buffer);
        if (!ws->got_text()) {
            logging::warn(kLogTarget, "[{}] Ignoring received {}", name,
                          payload_debug("Binary", text));
            release_buffer(buffer);
            continue;
        }
        logging::trace(kLogTarget, "[{}] Received {}", name, logging::outside(text));
        auto message = decode_transport_message(text);
        if (!message) {
            logging::error(kLogTarget, "Deserialization error:\n response: {},\n error: {}",
                           logging::outside_cut(text),
                           message.error().shown_report(logging::kShownBytes));
            release_buffer(buffer);
            continue;
        }
        release_buffer(buffer);
        if (!co_await incoming.send(std::move(*message))) {
            logging::trace(kLogTarget,
                           "Receiver has abandoned this socket, breaking the receiver loop");
            co_return LoopEnd{LoopEnd::Kind::Stopped, {}};
        }
    }
}

// Room left before each frame's text for its header, which is written once the length is known.
constexpr std::size_t kHeaderRoom = 10;

// Writes the header of an unmasked, unfragmented text frame of `payload` bytes (as a server sends
// it) so that it ends at `end`, and returns its length.
std::size_t write_frame_header(char* end, std::size_t payload) noexcept {
    unsigned char header[kHeaderRoom];
    std::size_t size = 2;
    header[0] = 0x81;  // FIN, text
    if (payload < 126) {
        header[1] = static_cast<unsigned char>(payload);
    } else if (payload <= 0xffff) {
        header[1] = 126;
        header[2] = static_cast<unsigned char>(payload >> 8);
        header[3] = static_cast<unsigned char>(payload);
        size = 4;
    } else {
        header[1] = 127;
        for (std::size_t i = 0; i < 8; ++i) {
            header[2 + i] =
                static_cast<unsigned char>(static_cast<std::uint64_t>(payload) >> (56 - 8 * i));
        }
        size = 10;
    }
    std::memcpy(end - size, header, size);
    return size;
}

asio::awaitable<LoopEnd> send_messages(std::shared_ptr<WebSocket> ws,
                                       util::QueueReceiver<TransportMessage> outgoing,
                                       std::string name) {
    auto const executor = co_await asio::this_coro::executor;
    // One buffer holds the batch's frames back to back, each behind room for its header; the
    // pieces written are (offset, length) spans of it. It is sized once per batch.
    std::vector<TransportMessage> messages;
    TextBuffer batch;
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    std::vector<asio::const_buffer> buffers;
    messages.reserve(kBatchMessages);
    frames.reserve(kBatchMessages);
    buffers.reserve(kBatchMessages);
    while (auto first = co_await outgoing.recv()) {
        messages.push_back(std::move(*first));
        first.reset();
        std::size_t queued = outgoing.size();
        int idle = 0;
        for (int round = 0; round < kGatherRounds && queued + 1 < kBatchMessages; ++round) {
            co_await asio::post(executor, asio::use_awaitable);
            auto const now = outgoing.size();
            if (now == queued) {
                if (++idle == kIdleRounds) break;
                continue;
            }
            idle = 0;
            queued = now;
        }
        while (messages.size() < kBatchMessages) {
            auto next = outgoing.try_recv();
            if (!next) break;
            messages.push_back(std::move(*next));
        }
        // Each message is one text frame, written by hand and sent together with the rest of the
        // batch: the WebSocket layer would take one system call per message.
        std::size_t room = 0;
        for (auto const& message : messages) room += kHeaderRoom + transport_text_estimate(message);
        batch.reserve(room);
        for (auto const& message : messages) {
            std::size_t const text_start = batch.size() + kHeaderRoom;
            batch.resize(text_start);
            append_transport_message(batch, message);
            std::size_t const length = batch.size() - text_start;
            logging::trace(kLogTarget, "[{}] Sending {}", name,
                           std::string_view{batch.data() + text_start, length});
            std::size_t const header = write_frame_header(batch.data() + text_start, length);
            frames.emplace_back(text_start - header, header + length);
        }
        messages.clear();
        for (auto const& [offset, size] : frames) buffers.emplace_back(batch.data() + offset, size);
        // Nothing may follow a Close. Once the WebSocket is closing or has failed, the receiver
        // loop ends and reports why; what is still queued cannot be delivered.
        boost::system::error_code ec;
        if (ws->is_open()) ec = co_await ws->next_layer().write_frames(buffers);
        TextBuffer{}.swap(batch);  // a quiet connection keeps no batch memory
        frames.clear();
        buffers.clear();
        if (ec) co_return LoopEnd{LoopEnd::Kind::Failed, ec};
    }
    logging::trace(kLogTarget, "[{}] Outgoing rpc stream is closed, closing websocket", name);
    // A Close without code or reason; the peer may be gone already, so its outcome is ignored.
    co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    co_return LoopEnd{LoopEnd::Kind::Stopped, {}};
}

SocketStatus status_of(LoopEnd const& end) {
    switch (end.kind) {
        case LoopEnd::Kind::Failed:
            return {SocketStatus::Kind::SocketFailed, error_debug(end.error)};
        case LoopEnd::Kind::PeerClosed:
            return {SocketStatus::Kind::SocketClosed, {}};
        case LoopEnd::Kind::Stopped:
            break;
    }
    return {SocketStatus::Kind::Stopped, {}};
}

// The status of the socket, taken from the loop that ends first; the other loop goes on until it
// ends by itself.
struct FirstEnd {
    std::string const& name;
    std::optional<SocketStatus> status;

    void note(LoopEnd const& end) {
        if (status) return;
        status = status_of(end);
        logging::trace(kLogTarget, "[{}] Socket status changed to {}", name, status->debug());
    }
};

}  // namespace

std::string SocketStatus::debug() const {
    switch (kind) {
        case Kind::SocketFailed:
            return "SocketFailed(" + error + ")";
        case Kind::SocketClosed:
            return "SocketClosed";
        case Kind::Stopped:
            break;
    }
    return "Stopped";
}

std::string error_debug(boost::system::error_code const& ec) {
    return fmt::format("{} [{}]", ec.message(), ec.to_string());
}

std::pair<Transport, TransportLoops> make_transport() {
    auto [outgoing, outgoing_rx] =
        util::make_queue<TransportMessage>(kQueueCapacity, kQueueBytes, &transport_text_estimate);
    auto [incoming_tx, incoming] =
        util::make_queue<TransportMessage>(kQueueCapacity, kQueueBytes, &transport_text_estimate);
    return {Transport{std::move(outgoing), std::move(incoming)},
            TransportLoops{std::move(incoming_tx), std::move(outgoing_rx)}};
}

asio::awaitable<SocketStatus> run_transport(std::shared_ptr<WebSocket> ws, std::string name,
                                            TransportLoops loops) {
    FirstEnd first{name, std::nullopt};
    // A loop that ends by an exception ends the other too (the operator cancels it) and the
    // exception ends the connection.
    auto receiver = [&]() -> asio::awaitable<void> {
        first.note(co_await receive_messages(ws, std::move(loops.incoming), name));
    };
    auto sender = [&]() -> asio::awaitable<void> {
        first.note(co_await send_messages(ws, std::move(loops.outgoing), name));
    };
    co_await (receiver() && sender());
    co_return *first.status;
}

}  // namespace rpc
