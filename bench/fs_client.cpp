// A lean WebSocket client for measuring the daemon's streaming throughput: it reads a file into
// nothing (readFile), writes one from a local file (writeFile), sends bytes to a local TCP sink
// through "connect" or receives them from a local TCP source through "accept", granting credit
// generously, and prints bytes, seconds and MB/s as one line of JSON. Stream frames are written
// and picked apart by hand (one pass over the data, no JSON tree); everything else goes through
// Boost.JSON. The sink and source also run on their own, for the reference transfers.
//
//   fs_client --port P --instance ID read  /abs/path
//   fs_client --port P --instance ID write /abs/path/of/target  /local/source [chunk-bytes]
//   fs_client --port P --instance ID tcp-send BYTES [chunk-bytes]
//   fs_client --port P --instance ID tcp-receive BYTES
//   fs_client sink               (prints its port, then the figures of one connection's transfer)
//   fs_client source PORT BYTES
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_client.hpp"

namespace json = boost::json;
using namespace bench;

namespace {

// The Base64 text of a successful read chunk of stream "in".
std::optional<std::string_view> read_chunk_value(std::string_view frame) {
    constexpr std::string_view kHead = R"(\"type\":\"stream_data\",\"streamId\":\"in\",)"
                                       R"(\"data\":{\"type\":\"success\",\"value\":\")";
    return item_text(frame, kHead);
}

std::uint64_t read_file(Client& client, std::string const& path) {
    client.send_rpc(
        json::object{{"type", "call"},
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
    client.send_rpc(json::object{{"type", "call"},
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
    std::string const head =
        client.envelope_head(R"({\"type\":\"stream_data\",\"streamId\":\"out\",\"data\":\")");
    std::string frame;
    std::uint64_t bytes = 0;
    while (true) {
        while (credit == 0 || !have_result) handle(client.next());
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("read error");
        if (n == 0) break;
        auto const size = static_cast<std::size_t>(n);
        bytes += size;
        chunk_frame(frame, head, std::span{buffer.data(), size});
        client.send_text(frame);
        --credit;
    }
    ::close(fd);
    client.send_rpc(
        json::object{{"type", "stream_closed"}, {"streamId", "out"}, {"error", nullptr}});
    while (!handle(client.next())) {
    }
    return bytes;
}

// TCP endpoints of the benchmarks: a sink that reads one connection to its end, a source that
// writes a number of bytes to a port, and the client sides of "connect" and "accept".

// A listening socket on 127.0.0.1 at a port the system chose.
int listen_loopback(std::uint16_t& port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts one connection on `listener` and reads it to its end; the bytes read.
std::uint64_t sink_one(int listener) {
    int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept failed");
    std::vector<char> buffer(1 << 20);
    std::uint64_t bytes = 0;
    while (true) {
        auto const n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        bytes += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return bytes;
}

// Connects to 127.0.0.1:`port` and writes `bytes` zero bytes, then closes.
void source_to(std::uint16_t port, std::uint64_t bytes) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to the port");
    }
    std::vector<char> buffer(1 << 20, '\0');
    while (bytes > 0) {
        auto const n = ::write(fd, buffer.data(), std::min<std::uint64_t>(bytes, buffer.size()));
        if (n <= 0) throw std::runtime_error("write failed");
        bytes -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
}

// "connect" to a sink of this process, then `bytes` zero bytes through the client's stream; done
// once the daemon ended the stream back (the sink has read everything and closed).
std::uint64_t tcp_send(Client& client, std::uint64_t bytes, std::size_t chunk) {
    std::uint16_t port = 0;
    int const listener = listen_loopback(port);
    std::uint64_t sunk = 0;
    std::thread sink{[&] { sunk = sink_one(listener); }};
    client.send_rpc(
        json::object{{"type", "call"},
                     {"requestId", "connect"},
                     {"service", "zelko.api.TCPSocketApi"},
                     {"method", "connect"},
                     {"args", json::object{{"port", port}, {"input", "out"}, {"output", "in"}}}});
    std::int64_t credit = 0;
    bool connected = false;
    bool back_closed = false;
    auto handle = [&](json::object const& message) {
        auto const type = message.at("type").as_string();
        if (type == "stream_next" && message.at("streamId").as_string() == "out") {
            credit += message.at("count").as_int64();
        } else if (type == "call_result") {
            connected = true;
        } else if (type == "call_failure") {
            throw std::runtime_error("connect failed: " + json::serialize(message));
        } else if (type == "stream_closed" && message.at("streamId").as_string() == "in") {
            back_closed = true;
        }
    };
    client.grant("in", 16);
    std::vector<std::uint8_t> zeros(chunk, 0);
    std::string const head =
        client.envelope_head(R"({\"type\":\"stream_data\",\"streamId\":\"out\",\"data\":\")");
    std::string frame;
    std::uint64_t left = bytes;
    while (left > 0) {
        while (credit == 0 || !connected) handle(client.next());
        auto const size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
        chunk_frame(frame, head, std::span{zeros.data(), size});
        client.send_text(frame);
        --credit;
        left -= size;
    }
    client.send_rpc(
        json::object{{"type", "stream_closed"}, {"streamId", "out"}, {"error", nullptr}});
    while (!back_closed) handle(client.next());
    sink.join();
    ::close(listener);
    if (sunk != bytes) throw std::runtime_error("the sink got " + std::to_string(sunk) + " bytes");
    return bytes;
}

// "accept", then a source of this process connects and writes `bytes` zero bytes, which come to
// the client on the connection's stream; done at that stream's end.
std::uint64_t tcp_receive(Client& client, std::uint64_t bytes) {
    client.send_rpc(json::object{{"type", "call"},
                                 {"requestId", "accept"},
                                 {"service", "zelko.api.TCPSocketApi"},
                                 {"method", "accept"},
                                 {"args", json::object{{"connections", "conns"}}}});
    auto reply = client.next();
    if (reply.at("type").as_string() != "call_result") {
        throw std::runtime_error("accept failed: " + json::serialize(reply));
    }
    auto const port = static_cast<std::uint16_t>(reply.at("result").as_int64());
    client.grant("conns", 1);
    std::thread source{[&] { source_to(port, bytes); }};
    std::string from_socket;
    while (from_socket.empty()) {
        auto message = client.next();
        if (message.at("type").as_string() == "stream_data" &&
            message.at("streamId").as_string() == "conns") {
            from_socket = std::string{message.at("data").as_array().at(0).as_string()};
        }
    }
    std::string const head = R"(\"streamId\":\")" + from_socket + R"(\",\"data\":\")";
    constexpr std::uint32_t kWindow = 512;
    client.grant(from_socket, kWindow);
    std::uint64_t received = 0;
    std::uint32_t since_grant = 0;
    while (true) {
        auto const frame = client.next_frame();
        if (auto value = item_text(frame, head)) {
            received += base64_decoded_size(*value);
            if (++since_grant == kWindow / 2) {
                client.grant(from_socket, since_grant);
                since_grant = 0;
            }
            continue;
        }
        auto envelope = json::parse(frame).as_object();
        if (envelope.at("type").as_string() != "envelope") continue;
        auto message = json::parse(envelope.at("payload").as_string()).as_object();
        if (message.at("type").as_string() == "stream_closed" &&
            message.at("streamId").as_string() == from_socket) {
            break;
        }
    }
    source.join();
    if (received != bytes) throw std::runtime_error("received " + std::to_string(received));
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && args[0] == "sink") {
            std::uint16_t port = 0;
            int const listener = listen_loopback(port);
            std::printf("%u\n", port);
            std::fflush(stdout);
            // Timed from the first byte's connection to the end: what the transfer took.
            std::uint64_t bytes = 0;
            double seconds = 0;
            {
                int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                auto const start = std::chrono::steady_clock::now();
                std::vector<char> buffer(1 << 20);
                while (true) {
                    auto const n = ::read(fd, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    bytes += static_cast<std::uint64_t>(n);
                }
                seconds = seconds_since(start);
                ::close(fd);
            }
            print_figures(bytes, seconds);
            return 0;
        }
        if (args.size() == 3 && args[0] == "source") {
            auto const start = std::chrono::steady_clock::now();
            auto const bytes = std::stoull(args[2]);
            source_to(static_cast<std::uint16_t>(std::stoul(args[1])), bytes);
            print_figures(bytes, seconds_since(start));
            return 0;
        }
        if (args.size() < 6 || args[0] != "--port" || args[2] != "--instance") {
            std::fprintf(
                stderr,
                "usage: fs_client --port P --instance ID read|write|tcp-send|tcp-receive ...\n");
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
        } else if (args[4] == "tcp-send") {
            std::size_t chunk = args.size() >= 7 ? std::stoul(args[6]) : 65536;
            bytes = tcp_send(client, std::stoull(args[5]), chunk);
        } else if (args[4] == "tcp-receive") {
            bytes = tcp_receive(client, std::stoull(args[5]));
        } else {
            std::fprintf(stderr, "unknown mode\n");
            return 2;
        }
        print_figures(bytes, seconds_since(start));
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "fs_client: %s\n", e.what());
        return 1;
    }
}
