// Calls through the real daemon: how dispatch answers what it cannot serve, and what it does with
// messages it does not accept.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json/parse.hpp>

#include "support/rpc_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace json = boost::json;

namespace {

// Each test starts its own daemon, with rpc at trace so that its warnings and rejections reach
// standard output.
class Rpc : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = e2e::ServerProcess::start({.log_level = "rpc=trace"});
        client_ = std::make_unique<e2e::RpcClient>(e2e::WsClient::connect(server_->port()));
    }
    // The client is dropped before stdin is closed, so the daemon stops with no connection left
    // open and must still exit with status 0.
    void TearDown() override {
        client_.reset();
        server_->close_stdin();
        auto status = server_->wait_exit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->is_exit(0)) << status->describe();
    }

    std::unique_ptr<e2e::ServerProcess> server_;
    std::unique_ptr<e2e::RpcClient> client_;
};

// The failure object carries requestError and nothing else, and the daemon logs the same text as a
// warning naming service and method.
TEST_F(Rpc, UnknownServiceFailsWithItsNameAndAWarn) {
    auto const reply = client_->invoke("x", "m", {{"a", 1}});
    ASSERT_TRUE(reply.failure);
    EXPECT_EQ(json::value(*reply.failure),
              json::parse(R"({"requestError":"No implementation registered for service x"})"));
    EXPECT_TRUE(server_->wait_for_stdout(
        "WARN rpc::executor] Call to x/m has failed: No implementation registered for service x"))
        << server_->stdout_text();
}

// Sends three messages the daemon does not accept: a call_result it never asked for, a type it
// cannot decode, and data for a stream that was never opened.
TEST_F(Rpc, RejectedMessagesAreLoggedAndTheConnectionGoesOn) {
    client_->send({{"type", "call_result"}, {"requestId", "r0"}, {"result", 1}});
    client_->send({{"type", "result"}});
    client_->send({{"type", "stream_data"}, {"streamId", "nobody"}, {"data", 1}});
    // A real call afterwards shows that the connection still serves requests.
    auto const reply = client_->invoke("y", "m");
    EXPECT_EQ(reply.request_error(), "No implementation registered for service y");
    EXPECT_TRUE(server_->wait_for_stdout("Unsupported RpcMessage: CallResult"));
    EXPECT_TRUE(server_->wait_for_stdout("Failed to deserialize message: unknown variant `result`"));
    EXPECT_TRUE(server_->wait_for_stdout("No stream registered for id nobody"));
    // Nothing was answered but the call: an answer to the earlier messages would have come first.
    EXPECT_FALSE(client_->next(std::chrono::milliseconds(0)));
}

}  // namespace
