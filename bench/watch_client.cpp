// Figures of the watch service:
//
//   watch_client --port P --instance ID setup DIR     "watchRecursively" on DIR: prints the seconds
//                                                      until its result, then holds the
//                                                      subscription until its input ends
//   watch_client --port P --instance ID latency DIR N N writes of a file in DIR, each timed until
//                                                      its event arrives (p50, p99 in µs)
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_client.hpp"

namespace json = boost::json;
using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

void subscribe(Client& client, std::string const& method, std::string const& dir) {
    client.send_rpc(
        json::object{{"type", "call"},
                     {"requestId", "w"},
                     {"service", "zelko.api.WatchApi"},
                     {"method", method},
                     {"args", json::object{{"path", unix_path(dir)}, {"stream", "ev"}}}});
    while (true) {
        auto message = client.next();
        auto const type = message.at("type").as_string();
        if (type == "call_result") return;
        if (type == "call_failure") throw std::runtime_error(json::serialize(message));
    }
}

std::vector<double> latencies(Client& client, std::string const& dir, int count) {
    subscribe(client, "watch", dir);
    client.grant("ev", 1u << 30);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        // A new file each time: its first event is the one timed, and the later events of earlier
        // files are passed over.
        auto const name = "probe" + std::to_string(i);
        auto const written = Clock::now();
        { std::ofstream{dir + "/" + name} << i; }
        while (true) {
            auto message = client.next();
            if (message.at("type").as_string() != "stream_data" ||
                message.at("streamId").as_string() != "ev") {
                continue;
            }
            auto const& components = message.at("data").at("path").at("components").as_array();
            if (!components.empty() && components.back().as_string() == name) break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - written).count());
    }
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() < 6 || args[0] != "--port" || args[2] != "--instance") {
            std::fprintf(stderr,
                         "usage: watch_client --port P --instance ID setup|latency DIR [N]\n");
            return 2;
        }
        Client client{args[1], args[3]};
        if (args[4] == "setup") {
            auto const start = Clock::now();
            subscribe(client, "watchRecursively", args[5]);
            std::printf("{\"seconds\":%.6f}\n", seconds_since(start));
            std::fflush(stdout);
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            return 0;
        }
        if (args[4] == "latency" && args.size() == 7) {
            auto micros = latencies(client, args[5], std::stoi(args[6]));
            print_latencies(micros);
            return 0;
        }
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "watch_client: %s\n", e.what());
        return 1;
    }
}
