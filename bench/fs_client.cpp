// A lean WebSocket client for measuring the file-system service's streaming throughput: it reads
// a file into nothing (readFile) or writes one from a local file (writeFile), granting credit
// generously, and prints bytes, seconds and MB/s as one line of JSON. Stream frames are written
// and picked apart by hand (one pass over the data, no JSON tree); everything else goes through
// Boost.JSON.
//
//   fs_client --port P --instance ID read  /abs/path
//   fs_client --port P --instance ID write /abs/path/of/target  /local/source [chunk-bytes]
#include <fcntl.h>
#include <unistd.h>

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

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "rpc/codec.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;

namespace {

// Number of bytes a padded Base64 text decodes to; the client only counts bytes.
std::size_t base64_decoded_size(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = text.size() / 4 * 3;
    if (text.back() == '=') --n;
    if (text.size() > 1 && text[text.size() - 2] == '=') --n;
    return n;
}

json::value unix_path(std::string_view path) {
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

class Client {
public:
    Client(std::string const& port, std::string instance) : ws_(io_), instance_(std::move(instance)) {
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

// The Base64 text of a successful read chunk of stream "in", found without parsing: the daemon
// writes the members in a fixed order and Base64 needs no escaping. Nothing for other frames.
std::optional<std::string_view> read_chunk_value(std::string_view frame) {
    constexpr std::string_view kHead = R"(\"type\":\"stream_data\",\"streamId\":\"in\",)"
                                       R"(\"data\":{\"type\":\"success\",\"value\":\")";
    auto const at = frame.find(kHead);
    if (at == std::string_view::npos) return std::nullopt;
    auto const start = at + kHead.size();
    auto const end = frame.find('\\', start);
    if (end == std::string_view::npos) return std::nullopt;
    return frame.substr(start, end - start);
}

void expect_success(json::object const& message) {
    if (message.at("type").as_string() != "call_result") {
        throw std::runtime_error("call failed: " + json::serialize(message));
    }
    auto const& result = message.at("result").as_object();
    if (result.at("type").as_string() != "success") {
        throw std::runtime_error("failure result: " + json::serialize(result));
    }
}

std::uint64_t read_file(Client& client, std::string const& path) {
    client.send_rpc(json::object{{"type", "call"},
                                 {"requestId", "read"},
                                 {"service", "zelko.api.FsApi"},
                                 {"method", "readFile"},
                                 {"args", json::object{{"path", unix_path(path)}, {"byteStream", "in"}}}});
    expect_success(client.next());
    constexpr std::uint32_t kWindow = 512;
    client.grant("in", kWindow);
    std::uint64_t bytes = 0;
    std::uint32_t since_grant = 0;
    while (true) {
        auto const frame = client.next_frame();
        if (auto value = read_chunk_value(frame)) {
            bytes += base64_decoded_size(*value);
        } else {
            auto envelope = json::parse(frame).as_object();
            if (envelope.at("type").as_string() != "envelope") continue;
            auto message = json::parse(envelope.at("payload").as_string()).as_object();
            auto const type = message.at("type").as_string();
            if (type == "stream_closed") break;
            if (type != "stream_data") continue;
            throw std::runtime_error("read failure: " + json::serialize(message));
        }
        if (++since_grant == kWindow / 2) {
            client.grant("in", since_grant);
            since_grant = 0;
        }
    }
    return bytes;
}

std::uint64_t write_file(Client& client, std::string const& target, std::string const& source,
                         std::size_t chunk) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + source);
    client.send_rpc(json::object{
        {"type", "call"},
        {"requestId", "write"},
        {"service", "zelko.api.FsApi"},
        {"method", "writeFile"},
        {"args", json::object{{"path", unix_path(target)},
                              {"byteStream", "out"},
                              {"expectedHash", nullptr},
                              {"openMode", "Create"},
                              {"completion", "done"}}}});
    client.grant("done", 2);
    std::int64_t credit = 0;
    bool have_result = false;
    auto handle = [&](json::object const& message) {
        auto const type = message.at("type").as_string();
        if (type == "stream_next" && message.at("streamId").as_string() == "out") {
            credit += message.at("count").as_int64();
        } else if (type == "call_result") {
            have_result = true;
        } else if (type == "stream_data" && message.at("streamId").as_string() == "done") {
            auto const& item = message.at("data").as_object();
            if (item.at("type").as_string() != "success") {
                throw std::runtime_error("write failure: " + json::serialize(item));
            }
        } else if (type == "stream_closed" && message.at("streamId").as_string() == "done") {
            if (!message.at("error").is_null()) {
                throw std::runtime_error("write failed: " + json::serialize(message));
            }
            return true;
        }
        return false;
    };
    std::vector<std::uint8_t> buffer(chunk);
    // Each chunk's frame: the envelope and payload heads, the Base64 text, the tails.
    std::string const head = client.envelope_head(R"({\"type\":\"stream_data\",\"streamId\":\"out\",\"data\":\")");
    constexpr std::string_view kTail = R"(\"})";
    std::string frame;
    std::uint64_t bytes = 0;
    while (true) {
        while (credit == 0 || !have_result) handle(client.next());
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("read error");
        if (n == 0) break;
        auto const size = static_cast<std::size_t>(n);
        bytes += size;
        auto const encoded = rpc::base64_encoded_size(size);
        frame.resize(head.size() + encoded + kTail.size() + Client::kEnvelopeTail.size());
        char* out = frame.data();
        std::memcpy(out, head.data(), head.size());
        rpc::base64_encode(std::span{buffer.data(), size}, out + head.size());
        out += head.size() + encoded;
        std::memcpy(out, kTail.data(), kTail.size());
        std::memcpy(out + kTail.size(), Client::kEnvelopeTail.data(), Client::kEnvelopeTail.size());
        client.send_text(frame);
        --credit;
    }
    ::close(fd);
    client.send_rpc(json::object{{"type", "stream_closed"}, {"streamId", "out"}, {"error", nullptr}});
    while (!handle(client.next())) {
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() < 6 || args[0] != "--port" || args[2] != "--instance") {
            std::fprintf(stderr, "usage: fs_client --port P --instance ID read|write ...\n");
            return 2;
        }
        Client client{args[1], args[3]};
        auto const start = std::chrono::steady_clock::now();
        std::uint64_t bytes = 0;
        if (args[4] == "read") {
            bytes = read_file(client, args[5]);
        } else if (args[4] == "write" && args.size() >= 7) {
            std::size_t chunk = args.size() >= 8 ? std::stoul(args[7]) : 65536;
            bytes = write_file(client, args[5], args[6], chunk);
        } else {
            std::fprintf(stderr, "unknown mode\n");
            return 2;
        }
        double const seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"mb_per_s\":%.1f}\n",
                    static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "fs_client: %s\n", e.what());
        return 1;
    }
}
