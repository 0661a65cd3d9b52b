// Stopping the daemon: end of standard input and the interrupt signal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "fs_support.hpp"
#include "support/rpc_client.hpp"
#include "support/server_process.hpp"
#include "support/text.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Lifecycle, ClosingStdinStopsInOrderWithStatusZeroDespiteAnOpenConnection) {
    auto server = e2e::ServerProcess::start({.log_level = "debug"});
    auto client = e2e::WsClient::connect(server->port());
    server->close_stdin();
    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();
    auto const out = server->stdout_text();
    EXPECT_TRUE(e2e::in_order(
        out,
        {"INFO server] vekhost-server started with Opts { port: " + std::to_string(server->port()) +
             ", exposed: false, logs_path: None, instance_uid: e2e }",
         "DEBUG util::termination] Process stdin is closed, signal daemon to exit",
         "DEBUG server] Terminating daemon services", "DEBUG server] Shutting down server",
         "DEBUG server] Server is shut down", "DEBUG server] Terminating runtime",
         "INFO server] vekhost-server is shut down"}))
        << out;
}

// Reads events until the connection's end: true when it ended with the daemon's Close.
bool ends_with_close(e2e::WsClient& client) {
    while (auto event = client.next(10s)) {
        if (event->kind == e2e::WsEvent::Kind::Close) return true;
        if (event->kind == e2e::WsEvent::Kind::Error) return false;
    }
    return false;
}

// At the stop every open connection gets its Close before the daemon exits, also while its
// threads are busy: a client that hashes endless devices keeps the blocking pool and the workers
// occupied, another one is idle. A third one never answers the Close: it is cut off, and the stop
// still ends within its limit.
TEST(Lifecycle, EveryOpenConnectionGetsItsCloseAtTheStop) {
    auto server = e2e::ServerProcess::start({.log_level = "debug"});
    auto idle = e2e::WsClient::connect(server->port());
    auto silent = e2e::WsClient::connect(server->port());
    e2e::RpcClient busy{e2e::WsClient::connect(server->port())};
    for (int i = 0; i < 32; ++i) {
        (void)busy.call("zelko.api.FsApi", "fileHash",
                        {{"path", e2e::path_json("/dev/zero")}});
    }
    (void)busy.invoke("zelko.api.FsApi", "getGreeting");  // the hashes run by now
    server->close_stdin();
    EXPECT_TRUE(ends_with_close(*idle));
    EXPECT_TRUE(ends_with_close(busy.ws()));
    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();
    auto const out = server->stdout_text();
    EXPECT_TRUE(e2e::in_order(out, {"DEBUG server] Shutting down server",
                                    "DEBUG server] Server is shut down"}))
        << out;
    EXPECT_EQ(out.find("Shutdown timed out"), std::string::npos) << out;
}

TEST(Lifecycle, InterruptStopsInOrderWithStatusZero) {
    auto server = e2e::ServerProcess::start({.log_level = "debug"});
    server->send_signal(SIGINT);
    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();
    auto const out = server->stdout_text();
    // The watcher logs before it passes the request on, so the record is there whatever comes.
    EXPECT_NE(out.find("DEBUG util::termination] Received termination signal for the first time, "
                       "will exit gracefully"),
              std::string::npos)
        << out;
    EXPECT_TRUE(e2e::in_order(out, {"DEBUG server] Terminating daemon services",
                                    "INFO server] vekhost-server is shut down"}))
        << out;
}

// The orderly shutdown is made to hang where it logs, so the second interrupt certainly arrives
// while it runs: standard output goes to a small pipe that the test does not read, a connection
// fills it with the Trace record of a large frame, and the shutdown's first Debug record then
// blocks. The termination watcher logs nothing here (util::termination stays off), so it is not
// held up by the full pipe itself.
TEST(Lifecycle, SecondInterruptDuringShutdownExitsWithStatusOne) {
    auto server = e2e::ServerProcess::start({.log_level = "rpc::socket=trace,server=debug",
                                             .stdout_pipe_size = 4096,
                                             .read_stdout = false});
    auto client = e2e::WsClient::connect(server->port());
    client->send_text(std::string(64 * 1024, 'x'));
    auto const blocked_by = std::chrono::steady_clock::now() + 10s;
    while (!server->blocked_writing_stdout() && std::chrono::steady_clock::now() < blocked_by) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(server->blocked_writing_stdout());

    server->send_signal(SIGINT);
    // Signals of one kind do not queue: the first must be delivered before the second is sent.
    auto const delivered_by = std::chrono::steady_clock::now() + 10s;
    while (server->signal_pending(SIGINT) && std::chrono::steady_clock::now() < delivered_by) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(server->signal_pending(SIGINT));
    server->send_signal(SIGINT);

    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(1)) << status->describe();
    server->start_reading_stdout();
    ASSERT_TRUE(server->wait_exit());  // collects the rest of the output
    EXPECT_EQ(server->stdout_text().find("Terminating daemon services"), std::string::npos);
}

}  // namespace
