// The accept loop survives accept errors.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

TEST(Accept, KeepsAcceptingAfterRunningOutOfDescriptors) {
    constexpr int kLimit = 32;
    auto server = e2e::ServerProcess::start({.log_level = "server=warn", .max_open_files = kLimit});
    // Fill the descriptor table with connections.
    std::vector<std::unique_ptr<e2e::WsClient>> clients;
    int const free_descriptors = kLimit - server->open_descriptors();
    ASSERT_GT(free_descriptors, 0);
    for (int i = 0; i < free_descriptors; ++i) {
        clients.push_back(e2e::WsClient::connect(server->port()));
    }
    // The next connection waits in the backlog while accepting fails.
    auto pending = std::async(std::launch::async, [port = server->port()] {
        return e2e::WsClient::open(port);
    });
    ASSERT_TRUE(server->wait_for_stdout(
        "WARN server] Failed to accept connection: Too many open files (os error 24)"));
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
