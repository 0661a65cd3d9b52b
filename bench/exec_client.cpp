// Figures of the process service, each beside a reference measured by this program:
//
//   exec_client --port P --instance ID stdout BYTES   a child's `head -c BYTES /dev/zero` read
//                                                     through "exec" (JSON: bytes, seconds, MB/s)
//   exec_client pipe BYTES                            the same child's pipe read here directly
//   exec_client --port P --instance ID echo N         N round trips of one byte (a line feed)
//                                                     through `cat` on a terminal (p50, p99 in µs)
//   exec_client --port P --instance ID greeting N     N round trips of "getGreeting"
//   exec_client --port P --instance ID spawn N        N runs of /bin/true to their exit code
//                                                     (runs per second)
//   exec_client posix-spawn N                         N posix_spawn + waitpid of /bin/true here
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_client.hpp"

extern char** environ;

namespace json = boost::json;
using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

// The "result" of a call's answer; throws on a failure.
json::value const& result_of(json::object const& message) {
    if (message.at("type").as_string() != "call_result") {
        throw std::runtime_error("call failed: " + json::serialize(message));
    }
    return message.at("result");
}

// Starts `program` with `arguments` through "exec" with streams named after `tag`; the stream
// identifier of its deferred exit status.
std::string start(Client& client, std::string const& tag, std::string const& program,
                  json::array arguments, json::value pty = nullptr) {
    client.send_rpc(json::object{{"type", "call"},
                                 {"requestId", "exec-" + tag},
                                 {"service", "zelko.api.ExecApi"},
                                 {"method", "exec"},
                                 {"args", json::object{{"executablePath", program},
                                                       {"arguments", std::move(arguments)},
                                                       {"workingDirectoryPath", nullptr},
                                                       {"environment", {{"type", "Inherit"}}},
                                                       {"stdin", "in-" + tag},
                                                       {"control", "ctl-" + tag},
                                                       {"stdout", "out-" + tag},
                                                       {"stderr", "err-" + tag},
                                                       {"pty", std::move(pty)}}}});
    while (true) {
        auto message = client.next();
        auto const type = message.at("type").as_string();
        // Credit for the child's input and control, or their end (once the child has ended).
        if (type != "call_result" && type != "call_failure") continue;
        return std::string{result_of(message).as_object().at("exitCode").as_string()};
    }
}

// A child's output read through the daemon, counting its bytes until "stdout" ends.
std::uint64_t exec_stdout(Client& client, std::uint64_t bytes) {
    start(client, "0", "head", json::array{"-c", std::to_string(bytes), "/dev/zero"});
    std::string const head = R"(\"streamId\":\"out-0\",\"data\":\")";
    constexpr std::uint32_t kWindow = 512;
    client.grant("out-0", kWindow);
    std::uint64_t received = 0;
    std::uint32_t since_grant = 0;
    while (true) {
        auto const frame = client.next_frame();
        if (auto value = item_text(frame, head)) {
            received += base64_decoded_size(*value);
            if (++since_grant == kWindow / 2) {
                client.grant("out-0", since_grant);
                since_grant = 0;
            }
            continue;
        }
        auto envelope = json::parse(frame).as_object();
        if (envelope.at("type").as_string() != "envelope") continue;
        auto message = json::parse(envelope.at("payload").as_string()).as_object();
        if (message.at("type").as_string() == "stream_closed" &&
            message.at("streamId").as_string() == "out-0") {
            break;
        }
    }
    if (received != bytes) throw std::runtime_error("received " + std::to_string(received));
    return received;
}

// The same child started here, its pipe read directly in blocks of 64 KiB.
std::uint64_t pipe_direct(std::uint64_t bytes) {
    auto const command = "head -c " + std::to_string(bytes) + " /dev/zero";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) throw std::runtime_error("popen failed");
    std::vector<char> buffer(65536);
    std::uint64_t received = 0;
    while (true) {
        auto const n = ::read(::fileno(child), buffer.data(), buffer.size());
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
    }
    ::pclose(child);
    if (received != bytes) throw std::runtime_error("read " + std::to_string(received));
    return received;
}

// One line feed at a time through `cat` on a terminal without echo: timed from the send until
// the terminal's answer ("\r\n") has arrived.
std::vector<double> echo_round_trips(Client& client, int count) {
    start(client, "0", "cat", json::array{},
          json::object{{"rows", 24}, {"cols", 80}, {"echo", false}});
    client.grant("out-0", 1u << 30);
    std::int64_t credit = 0;
    std::string const head =
        client.envelope_head(R"({\"type\":\"stream_data\",\"streamId\":\"in-0\",\"data\":\")");
    std::string frame;
    std::uint8_t const line_feed = '\n';
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        while (credit == 0) {
            auto message = client.next();
            if (message.at("type").as_string() == "stream_next" &&
                message.at("streamId").as_string() == "in-0") {
                credit += message.at("count").as_int64();
            }
        }
        chunk_frame(frame, head, std::span{&line_feed, 1});
        auto const sent = Clock::now();
        client.send_text(frame);
        --credit;
        std::uint64_t seen = 0;
        while (seen < 2) {
            auto message = client.next();
            auto const type = message.at("type").as_string();
            if (type == "stream_next" && message.at("streamId").as_string() == "in-0") {
                credit += message.at("count").as_int64();
            } else if (type == "stream_data" && message.at("streamId").as_string() == "out-0") {
                seen += base64_decoded_size(message.at("data").as_string());
            }
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    client.send_rpc(json::object{
        {"type", "stream_data"}, {"streamId", "ctl-0"}, {"data", json::object{{"type", "Kill"}}}});
    return micros;
}

std::vector<double> greeting_round_trips(Client& client, int count) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto const sent = Clock::now();
        client.send_rpc(json::object{{"type", "call"},
                                     {"requestId", "g"},
                                     {"service", "zelko.api.FsApi"},
                                     {"method", "getGreeting"},
                                     {"args", json::object{}}});
        (void)result_of(client.next());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    return micros;
}

// `count` runs of /bin/true, one after the other, each to its exit code.
void spawn_runs(Client& client, int count) {
    for (int i = 0; i < count; ++i) {
        auto const tag = std::to_string(i);
        auto const exit = start(client, tag, "/bin/true", json::array{});
        client.grant(exit, 1);
        // Room for the end of the empty output streams: without it they hold their slots.
        client.grant("out-" + tag, 1);
        client.grant("err-" + tag, 1);
        bool done = false;
        while (!done) {
            auto message = client.next();
            if (message.at("type").as_string() != "stream_data" ||
                message.at("streamId").as_string() != exit) {
                continue;
            }
            auto const& status = message.at("data").as_object();
            if (status.at("exitCode") != json::value(0)) {
                throw std::runtime_error("exit: " + json::serialize(status));
            }
            done = true;
        }
    }
}

void posix_spawn_runs(int count) {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("exit");
    }
}

void print_rate(int count, double seconds) {
    std::printf("{\"count\":%d,\"seconds\":%.6f,\"per_s\":%.1f}\n", count, seconds,
                count / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        auto const begin = Clock::now();
        if (args.size() == 2 && args[0] == "pipe") {
            auto const bytes = pipe_direct(std::stoull(args[1]));
            print_figures(bytes, seconds_since(begin));
            return 0;
        }
        if (args.size() == 2 && args[0] == "posix-spawn") {
            int const count = std::stoi(args[1]);
            posix_spawn_runs(count);
            print_rate(count, seconds_since(begin));
            return 0;
        }
        if (args.size() != 6 || args[0] != "--port" || args[2] != "--instance") {
            std::fprintf(stderr,
                         "usage: exec_client --port P --instance ID stdout|echo|greeting|spawn N\n"
                         "       exec_client pipe|posix-spawn N\n");
            return 2;
        }
        Client client{args[1], args[3]};
        auto const start_time = Clock::now();
        if (args[4] == "stdout") {
            auto const bytes = exec_stdout(client, std::stoull(args[5]));
            print_figures(bytes, seconds_since(start_time));
        } else if (args[4] == "echo") {
            auto micros = echo_round_trips(client, std::stoi(args[5]));
            print_latencies(micros);
        } else if (args[4] == "greeting") {
            auto micros = greeting_round_trips(client, std::stoi(args[5]));
            print_latencies(micros);
        } else if (args[4] == "spawn") {
            int const count = std::stoi(args[5]);
            spawn_runs(client, count);
            print_rate(count, seconds_since(start_time));
        } else {
            std::fprintf(stderr, "unknown mode\n");
            return 2;
        }
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "exec_client: %s\n", e.what());
        return 1;
    }
}
