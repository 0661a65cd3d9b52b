#pragma once

// The WebSocket client of the streaming benchmarks: it speaks just enough of the protocol to call
// methods, grant credit and send and receive stream items, and takes stream frames apart by hand
// (one pass over the data, no JSON tree) where throughput is measured. Everything else goes
// through Boost.JSON.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/codec.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;

// Number of bytes a padded Base64 text decodes to; the client only counts bytes.
inline std::size_t base64_decoded_size(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = text.size() / 4 * 3;
    if (text.back() == '=') --n;
    if (text.size() > 1 && text[text.size() - 2] == '=') --n;
    return n;
}

class Client {
public:
    Client(std::string const& port, std::string instance)
        : ws_(io_), instance_(std::move(instance)) {
        asio::ip::tcp::resolver resolver{io_};
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
        ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws_.handshake("127.0.0.1", "/");
        ws_.text(true);
        // One WebSocket frame per message, masked in large blocks.
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(1 << 20);
    }

    void send_rpc(json::value const& rpc) {
        json::object envelope{{"type", "envelope"},
                              {"destination", instance_},
                              {"origin", "bench-client"},
                              {"payload", json::serialize(rpc)}};
        send_text(json::serialize(envelope));
    }

    void send_text(std::string_view text) { ws_.write(asio::buffer(text.data(), text.size())); }

    // The frame text of an envelope whose payload starts with `escaped_payload_head` (already
    // escaped for a JSON string); the caller appends the rest and `kEnvelopeTail`.
    std::string envelope_head(std::string_view escaped_payload_head) const {
        std::string text = R"({"type":"envelope","destination":")" + instance_ +
                           R"(","origin":"bench-client","payload":")";
        text += escaped_payload_head;
        return text;
    }
    static constexpr std::string_view kEnvelopeTail = R"("})";

    void grant(std::string_view stream, std::uint32_t count) {
        send_rpc(json::object{{"type", "stream_next"}, {"streamId", stream}, {"count", count}});
    }

    // The next message's text; valid until the next call. After the handshake the client reads
    // the socket itself, in large blocks, and takes the frames apart in place: the daemon sends
    // nothing before the first call, and its frames are unmasked.
    std::string_view next_frame() {
        message_.clear();
        while (true) {
            fill(2);
            auto const* h = reinterpret_cast<unsigned char const*>(buffer_.data() + begin_);
            bool const fin = (h[0] & 0x80) != 0;
            unsigned const opcode = h[0] & 0x0F;
            std::size_t header = 2;
            std::uint64_t length = h[1] & 0x7F;
            if (length >= 126) {
                header += length == 126 ? 2 : 8;
                fill(header);
                h = reinterpret_cast<unsigned char const*>(buffer_.data() + begin_);
                length = 0;
                for (std::size_t i = 2; i < header; ++i) length = length << 8 | h[i];
            }
            if ((h[1] & 0x80) != 0) throw std::runtime_error("masked frame from the daemon");
            if (opcode == 8) throw std::runtime_error("the daemon closed the connection");
            fill(header + length);
            std::string_view const payload{buffer_.data() + begin_ + header, length};
            begin_ += header + length;
            if (opcode >= 8) continue;  // ping or pong: the daemon sends none
            if (fin && message_.empty()) return payload;
            message_.append(payload);
            if (fin) return message_;
        }
    }

    // The next RPC message inside an envelope.
    json::object next() {
        while (true) {
            auto frame = json::parse(next_frame()).as_object();
            if (frame.at("type").as_string() != "envelope") continue;
            return json::parse(frame.at("payload").as_string()).as_object();
        }
    }

private:
    // Makes `n` bytes from `begin_` on available in the buffer, reading as much as the socket has.
    void fill(std::size_t n) {
        if (end_ - begin_ >= n) return;
        if (begin_ + n > buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            if (n > buffer_.size()) buffer_.resize(n);
        }
        while (end_ - begin_ < n) {
            end_ += ws_.next_layer().read_some(
                asio::buffer(buffer_.data() + end_, buffer_.size() - end_));
        }
    }

    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_;
    std::string instance_;
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string message_;  // a message sent in fragments
};

// The text of a stream item that follows `head` in `frame`, found without parsing: the daemon
// writes the members in a fixed order and Base64 needs no escaping. Nothing for other frames.
inline std::optional<std::string_view> item_text(std::string_view frame, std::string_view head) {
    auto const at = frame.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    auto const start = at + head.size();
    auto const end = frame.find('\\', start);
    if (end == std::string_view::npos) return std::nullopt;
    return frame.substr(start, end - start);
}

// The frame of one uploaded chunk in `frame`: `head` (the envelope's and payload's heads, up to
// the datum), the Base64 text of `bytes`, then the tails.
inline void chunk_frame(std::string& frame, std::string const& head,
                        std::span<std::uint8_t const> bytes) {
    constexpr std::string_view kTail = R"(\"})";
    auto const encoded = rpc::base64_encoded_size(bytes.size());
    frame.resize(head.size() + encoded + kTail.size() + Client::kEnvelopeTail.size());
    char* out = frame.data();
    std::memcpy(out, head.data(), head.size());
    rpc::base64_encode(bytes, out + head.size());
    out += head.size() + encoded;
    std::memcpy(out, kTail.data(), kTail.size());
    std::memcpy(out + kTail.size(), Client::kEnvelopeTail.data(), Client::kEnvelopeTail.size());
}

inline void expect_success(json::object const& message) {
    if (message.at("type").as_string() != "call_result") {
        throw std::runtime_error("call failed: " + json::serialize(message));
    }
    auto const& result = message.at("result").as_object();
    if (result.at("type").as_string() != "success") {
        throw std::runtime_error("failure result: " + json::serialize(result));
    }
}

inline void print_figures(std::uint64_t bytes, double seconds) {
    std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"mb_per_s\":%.1f}\n",
                static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The wire form of an absolute local path: a Unix root and its components.
inline json::value unix_path(std::string_view path) {
    json::array components;
    std::size_t start = 1;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) components.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return json::object{{"root", json::object{{"type", "/"}}}, {"components", components}};
}

/// Prints the count, the median and the 99th percentile of `micros` as one line of JSON.
inline void print_latencies(std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    std::printf("{\"count\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f}\n", micros.size(), at(0.5),
                at(0.99));
}

}  // namespace bench
