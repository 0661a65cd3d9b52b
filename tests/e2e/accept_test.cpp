// The accept loop survives accept errors.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>
#include <vector>

#include "support/server_process.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Accept, KeepsAcceptingAfterRunningOutOfDescriptors) {
    constexpr int kLimit = 32;
    constexpr std::string_view kWarning =
        "WARN server] Failed to accept connection: Too many open files (os error 24)";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build's UBSan checks a dynamic type by probing memory through a pipe; with no
    // descriptor left that probe fails and the daemon stops on a false report.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    auto server = e2e::ServerProcess::start({.log_level = "server=warn", .max_open_files = kLimit});
    auto const open = [port = server->port()] { return e2e::WsClient::open(port); };

    // Connect until accepting fails for lack of descriptors; that connection then waits in the
    // listen backlog.
    std::vector<std::unique_ptr<e2e::WsClient>> clients;
    std::future<e2e::WsClient::Handshake> pending;
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
        ASSERT_LT(clients.size(), static_cast<std::size_t>(kLimit)) << server->stdout_text();
        pending = std::async(std::launch::async, open);
        while (pending.wait_for(2ms) != std::future_status::ready &&
               !server->wait_for_stdout(kWarning, 0ms)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        }
        if (server->wait_for_stdout(kWarning, 0ms)) break;
        auto handshake = pending.get();
        ASSERT_TRUE(handshake.client) << handshake.error.message() << "\n"
                                      << server->stdout_text() << server->stderr_text();
        clients.push_back(std::move(handshake.client));
    }
    ASSERT_FALSE(clients.empty());

    // A connection that ends frees a descriptor, and the waiting one is served.
    EXPECT_FALSE(clients.front()->close());
    clients.erase(clients.begin());
    auto handshake = pending.get();
    ASSERT_TRUE(handshake.client) << handshake.error.message();
    handshake.client->ping();
    auto event = handshake.client->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, e2e::WsEvent::Kind::Pong);
}

}  // namespace
