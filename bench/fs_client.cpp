// A lean WebSocket client for measuring the file-system service's streaming throughput: it reads
// a file into nothing (readFile) or writes one from a local file (writeFile), granting credit
// generously, and prints bytes, seconds and MB/s as one line of JSON.
//
//   fs_client --port P --instance ID read  /abs/path
//   fs_client --port P --instance ID write /abs/path/of/target  /local/source [chunk-bytes]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(unsigned char const* data, std::size_t size) {
    std::string out;
    out.resize((size + 2) / 3 * 4);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (i < size) {
        std::uint32_t v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return out;
}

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
    }

    void send_rpc(json::value const& rpc) {
        json::object envelope{{"type", "envelope"},
                              {"destination", instance_},
                              {"origin", "bench-client"},
                              {"payload", json::serialize(rpc)}};
        ws_.write(asio::buffer(json::serialize(envelope)));
    }

    void grant(std::string_view stream, std::uint32_t count) {
        send_rpc(json::object{{"type", "stream_next"}, {"streamId", stream}, {"count", count}});
    }

    // The next RPC message inside an envelope.
    json::object next() {
        buffer_.clear();
        ws_.read(buffer_);
        auto frame = json::parse(beast::buffers_to_string(buffer_.data())).as_object();
        if (frame.at("type").as_string() != "envelope") return next();
        return json::parse(frame.at("payload").as_string()).as_object();
    }

private:
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::string instance_;
};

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
        auto message = client.next();
        auto const type = message.at("type").as_string();
        if (type == "stream_closed") break;
        if (type != "stream_data") continue;
        auto const& item = message.at("data").as_object();
        if (item.at("type").as_string() != "success") {
            throw std::runtime_error("read failure: " + json::serialize(item));
        }
        bytes += base64_decoded_size(item.at("value").as_string());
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
    std::vector<unsigned char> buffer(chunk);
    std::uint64_t bytes = 0;
    while (true) {
        while (credit == 0 || !have_result) handle(client.next());
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("read error");
        if (n == 0) break;
        bytes += static_cast<std::uint64_t>(n);
        client.send_rpc(json::object{{"type", "stream_data"},
                                     {"streamId", "out"},
                                     {"data", base64_encode(buffer.data(), static_cast<std::size_t>(n))}});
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
