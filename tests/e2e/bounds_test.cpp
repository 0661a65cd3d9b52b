// What one client can hold of the daemon: connections that never finish their handshake, and the
// descriptors every connection takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_support.hpp"
#include "support/process_figures.hpp"
#include "support/rpc_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "test_support/temp_dir.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using e2e::path_json;

namespace {

// Reads from `socket` until the daemon ends the connection or `limit` passes; the error the read
// ended with (eof when the daemon closed it), or timed_out.
boost::system::error_code read_until_closed(asio::io_context& io, asio::ip::tcp::socket& socket,
                                            std::chrono::seconds limit) {
    std::vector<char> sink(4096);
    boost::system::error_code result = asio::error::timed_out;
    bool done = false;
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) {
            if (ec) {
                result = ec;
                done = true;
            } else {
                read_more();
            }
        });
    };
    read_more();
    asio::steady_timer timer{io, limit};
    timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    timer.cancel();
    socket.close();
    io.restart();
    io.poll();
    return result;
}

TEST(Bounds, ConnectionsThatNeverCompleteTheirHandshakeAreClosed) {
    auto server = e2e::ServerProcess::start(
        {.args = {"--handshake-timeout-ms", "300"}, .log_level = "server=debug"});
    asio::io_context io;
    struct Case {
        char const* name;
        std::string sent;
    };
    Case const cases[] = {
        {"silent", ""},
        {"half a request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        asio::ip::tcp::socket socket{io};
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), server->port()});
        if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
        EXPECT_EQ(read_until_closed(io, socket, 20s), asio::error::eof);
    }
    EXPECT_TRUE(server->wait_for_stdout(
        "ERROR server] ws error: handshake not completed within 300 ms, connection closed"));
    // A client that completes its handshake in time stays as long as it likes.
    auto client = e2e::WsClient::connect(server->port());
    EXPECT_FALSE(client->next(600ms)) << "nothing arrives, not even a Close";
    client->ping();
    auto event = client->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, e2e::WsEvent::Kind::Pong);
}

TEST(Bounds, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    auto server = e2e::ServerProcess::start({.max_open_files = 4096, .soft_open_files = 64});
    std::ifstream limits{"/proc/" + std::to_string(server->pid()) + "/limits"};
    std::string line;
    bool found = false;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files")) continue;
        found = true;
        EXPECT_NE(line.find(" 4096                 4096 "), std::string::npos) << line;
    }
    EXPECT_TRUE(found);
}

// The daemon's memory figures mean nothing in a sanitizer build, whose shadow memory and
// quarantine of freed blocks dwarf them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresMeanSomething = false;
#else
constexpr bool kMemoryFiguresMeanSomething = true;
#endif

// A memory figure of the daemon in KiB: "VmRSS" now, "VmHWM" at its peak, "RssAnon" the part of
// VmRSS that is its heap and stacks (not pages of its own binary).
std::size_t memory_kib(pid_t pid, std::string const& field = "VmRSS") {
    return e2e::status_field(pid, field);
}

using e2e::cpu_ticks;
using e2e::wait_until_quiet;

// A client that pipelines calls and never reads their results is held back by TCP once the
// daemon has a bounded number of calls and bytes in hand; it does not grow the daemon's heap.
TEST(Bounds, AClientThatNeverReadsRepliesCannotGrowTheDaemon) {
    if (!kMemoryFiguresMeanSomething) GTEST_SKIP() << "memory figures of a sanitizer build";
    test_support::TempDir dir;
    // A listing of about 200 KB of JSON.
    for (int i = 0; i < 2000; ++i) {
        std::ofstream{dir / (std::string(80, 'n') + std::to_string(i))};
    }
    auto server = e2e::ServerProcess::start();
    boost::json::array components;
    for (auto const& part : dir.path().relative_path()) components.emplace_back(part.string());
    boost::json::object path{{"root", {{"type", "/"}}}, {"components", components}};
    // Idle after one listing: the threads and buffers that any use sets up are part of it.
    {
        e2e::RpcClient warm_up{e2e::WsClient::connect(server->port())};
        auto listing = warm_up.invoke("zelko.api.FsApi", "listDirectory",
                                      {{"path", path}, {"withAttrs", false}});
        ASSERT_FALSE(listing.failure);
    }
    ASSERT_TRUE(wait_until_quiet(server->pid()));
    auto const idle = memory_kib(server->pid(), "RssAnon");
    auto client = e2e::WsClient::connect(server->port());
    int sent = 0;
    for (; sent < 5000; ++sent) {
        boost::json::object call{{"type", "call"},
                                 {"requestId", "r" + std::to_string(sent)},
                                 {"service", "zelko.api.FsApi"},
                                 {"method", "listDirectory"},
                                 {"args", {{"path", path}, {"withAttrs", false}}}};
        boost::json::object envelope{{"type", "envelope"},
                                     {"destination", "e2e"},
                                     {"origin", "e2e-client"},
                                     {"payload", boost::json::serialize(call)}};
        if (!client->try_send_text(boost::json::serialize(envelope), 3s)) break;
    }
    // 5000 listings would take 1 GB. Once the daemon has stopped working, it never held more
    // than the bound.
    ASSERT_TRUE(wait_until_quiet(server->pid()));
    auto const loaded = memory_kib(server->pid(), "VmHWM");
    EXPECT_LT(loaded, 128u * 1024) << "idle " << idle << " KiB, sent " << sent;
    client.reset();
    // The memory goes back once the connection has ended and its work is done.
    ASSERT_TRUE(wait_until_quiet(server->pid()));
    auto const back = memory_kib(server->pid(), "RssAnon");
    RecordProperty("idle_kib", static_cast<int>(idle));
    RecordProperty("peak_kib", static_cast<int>(loaded));
    RecordProperty("after_kib", static_cast<int>(back));
    EXPECT_LT(back, idle + 16 * 1024) << "idle " << idle << " KiB, loaded " << loaded << " KiB";
}

// A FIFO without a writer is waited on by the readiness driver: more such calls than the blocking
// pool has threads leave every other file call served.
TEST(Bounds, WaitsOnAFifoHoldNoThreadOfTheBlockingPool) {
    test_support::TempDir dir;
    auto const fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto server = e2e::ServerProcess::start();
    e2e::RpcClient rpc{e2e::WsClient::connect(server->port())};
    auto const fifo_json = path_json(fifo);
    std::vector<std::string> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(rpc.call("zelko.api.FsApi", i % 2 ? "fileHash" : "detectCharset",
                                   {{"path", fifo_json}}));
    }
    auto listing = rpc.invoke("zelko.api.FsApi", "listDirectory",
                              {{"path", path_json(dir.path())}, {"withAttrs", false}});
    EXPECT_FALSE(listing.failure);
    // Still waiting for a writer, however often the daemon looks again.
    EXPECT_THROW((void)rpc.reply(waiting[0], 600ms), std::runtime_error);
    // The waiting calls end once a writer comes and goes (one of them reads what it wrote).
    {
        std::ofstream writer{fifo};
        writer << "abc";
    }
    for (auto const& id : waiting) {
        auto const reply = rpc.reply(id);
        ASSERT_TRUE(reply.result) << reply.request_error();
        EXPECT_EQ(reply.result->at("type"), "success") << *reply.result;
    }
}

// Hashing an endless device stops when the call is cancelled: the daemon goes quiet again.
TEST(Bounds, ACancelledHashOfAnEndlessDeviceStops) {
    auto server = e2e::ServerProcess::start();
    e2e::RpcClient rpc{e2e::WsClient::connect(server->port())};
    auto const before = cpu_ticks(server->pid());
    auto const id = rpc.call("zelko.api.FsApi", "fileHash", {{"path", path_json("/dev/zero")}});
    // Bounded: the hashing shows as CPU time within seconds.
    auto const busy_by = std::chrono::steady_clock::now() + 20s;
    while (cpu_ticks(server->pid()) < before + 20 && std::chrono::steady_clock::now() < busy_by) {
        std::this_thread::sleep_for(20ms);
    }
    rpc.cancel(id);
    EXPECT_TRUE(wait_until_quiet(server->pid()));
    // The connection is served as before.
    auto greeting = rpc.invoke("zelko.api.FsApi", "getGreeting");
    EXPECT_FALSE(greeting.failure);
}

// A stream to a client that never grants credit holds a small first read, not the reads ahead.
TEST(Bounds, ReadStreamsWithoutCreditReadNothingAhead) {
    if (!kMemoryFiguresMeanSomething) GTEST_SKIP() << "memory figures of a sanitizer build";
    test_support::TempDir dir;
    auto const file = dir / "big";
    {
        std::ofstream out{file, std::ios::binary};
        std::string const block(1024 * 1024, 'r');
        for (int i = 0; i < 8; ++i) out << block;
    }
    auto server = e2e::ServerProcess::start();
    e2e::RpcClient rpc{e2e::WsClient::connect(server->port())};
    for (int i = 0; i < 200; ++i) {
        auto const reply =
            rpc.invoke("zelko.api.FsApi", "readFile",
                       {{"path", path_json(file)}, {"byteStream", "s" + std::to_string(i)}});
        ASSERT_TRUE(reply.result) << reply.request_error();
    }
    ASSERT_TRUE(wait_until_quiet(server->pid()));
    auto const peak = memory_kib(server->pid(), "VmHWM");
    RecordProperty("peak_kib", static_cast<int>(peak));
    // Reading ahead 512 KiB or more for each of 200 streams would take more than 200 MB.
    EXPECT_LT(peak, 64u * 1024);
    // Credit still brings the whole file.
    auto const contents = rpc.collect("s7");
    std::size_t received = 0;
    for (auto const& item : contents.items) received += e2e::chunk_of(item).size();
    EXPECT_EQ(received, 8u * 1024 * 1024);
}

}  // namespace
