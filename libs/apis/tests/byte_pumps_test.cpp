#include "byte_pumps.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_support/run_coro.hpp"
#include "util/unique_fd.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A connected pair of stream sockets: the pumps' end (non-blocking, for the readiness driver)
// and the test's end, which the test reads and writes with plain blocking calls.
struct SocketPair {
    int pump = -1;  // owned by the descriptor the test wraps it in
    util::UniqueFd peer;

    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        pump = fds[0];
        peer = util::UniqueFd{fds[1]};
    }
};

apis::Descriptor wrap_descriptor(asio::any_io_executor executor, int fd) {
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
    descriptor->non_blocking(true);
    return descriptor;
}

std::string decode_all(std::vector<std::string> const& texts) {
    std::string out;
    for (auto const& text : texts) {
        auto bytes = rpc::base64_decode(text);
        EXPECT_TRUE(bytes);
        if (bytes) out.append(bytes->begin(), bytes->end());
    }
    return out;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// What a pump towards the client sent: its items as Base64 texts, how it ended.
struct Sent {
    std::vector<std::string> chunks;
    std::vector<std::string> failures;  // the errors handed to `fail`
    bool ended = false;                 // the stream ended after the items
    std::string observed;               // the bytes the observer saw
    apis::PumpOutEnd end{};
};

// Drives a readiness source on `pump_fd` through `pump_out` into a local stream and collects it.
Sent pump_from(int pump_fd) {
    return test_support::run_coro([pump_fd]() -> asio::awaitable<Sent> {
        Sent sent;
        auto input = wrap_descriptor(co_await asio::this_coro::executor, pump_fd);
        auto observe = [&sent](std::span<std::uint8_t const> bytes) {
            sent.observed.append(bytes.begin(), bytes.end());
        };
        auto [tx, rx] = rpc::make_channel<rpc::Base64Text>(1);
        auto wrap = [](rpc::Base64Text chunk) { return chunk; };
        auto fail = [&sent](rpc::Sender<rpc::Base64Text>&,
                            util::Error const& error) -> asio::awaitable<void> {
            sent.failures.push_back(error.message());
            co_return;
        };
        auto pump = [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            sent.end =
                co_await apis::pump_out(apis::readiness_source(input, observe), tx, wrap, fail);
            tx.release();
        };
        auto collect = [&]() -> asio::awaitable<void> {
            while (auto event = co_await rx.recv()) {
                sent.chunks.push_back(std::string{std::get<0>(*event).text});
            }
            sent.ended = true;
        };
        co_await (pump() && collect());
        co_return sent;
    });
}

TEST(ByteStreamPumps, SourceSendsEachReadAsAChunkUntilTheEnd) {
    SocketPair pair;
    auto const data = pattern(20000);
    ASSERT_EQ(::write(pair.peer.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    ::shutdown(pair.peer.get(), SHUT_WR);
    auto sent = pump_from(pair.pump);
    EXPECT_TRUE(sent.ended);
    EXPECT_TRUE(sent.failures.empty());
    EXPECT_GE(sent.chunks.size(), 3u);
    for (auto const& chunk : sent.chunks) {
        EXPECT_LE(chunk.size(), rpc::base64_encoded_size(apis::kChunkSize));
    }
    EXPECT_EQ(decode_all(sent.chunks), data);
    EXPECT_EQ(sent.observed, data);
    EXPECT_EQ(sent.end, apis::PumpOutEnd::SourceEnded);
}

// Before the client has taken any chunks the source reads one chunk at a time; afterwards one read
// takes up to kChunksPerRead chunks, and the next read waits until the stream has taken them all.
TEST(ByteStreamPumps, ASourceReadsNoFurtherAheadOfTheClientThanOneRead) {
    using apis::kChunkSize;
    struct Case {
        std::size_t taken;  // chunks the client takes, then it takes no more
        std::size_t most_read;
    };
    for (auto const c : {Case{0, 2 * kChunkSize},
                         Case{apis::kSingleChunkReads,
                              (apis::kSingleChunkReads + apis::kChunksPerRead) * kChunkSize}}) {
        SCOPED_TRACE(c.taken);
        SocketPair pair;
        auto const data = pattern(120000);  // more than the pump may read, all there at once
        ASSERT_EQ(::write(pair.peer.get(), data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
        asio::io_context io;
        std::size_t read = 0;
        auto input = wrap_descriptor(io.get_executor(), pair.pump);
        auto observe = [&read](std::span<std::uint8_t const> bytes) { read += bytes.size(); };
        auto [tx, rx] = rpc::make_channel<rpc::Base64Text>(1);
        auto wrap = [](rpc::Base64Text chunk) { return chunk; };
        auto fail = [](rpc::Sender<rpc::Base64Text>&, util::Error const&) -> asio::awaitable<void> {
            co_return;
        };
        auto pump = [&]() -> asio::awaitable<void> {
            (void)co_await apis::pump_out(apis::readiness_source(input, observe), tx, wrap, fail);
        };
        auto client = [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < c.taken; ++i) EXPECT_TRUE(co_await rx.recv());
        };
        bool done = false;
        asio::co_spawn(io, (pump() && client()), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done = true;
        });
        // Until nothing is left to run: the pump waits for the client, which waits for nothing.
        while (io.poll() > 0) {
        }
        EXPECT_LE(read, c.most_read);
        EXPECT_GT(read, c.taken * kChunkSize);
        rx.close();  // the client goes: the pump ends
        io.run();
        EXPECT_TRUE(done);
    }
}

TEST(ByteStreamPumps, AFailedReadGoesToTheFailHandler) {
    SocketPair pair;
    // Unread data in the peer's queue when it closes resets the connection: the pump's next read
    // fails with ECONNRESET after what it had already read.
    char const unread = 'x';
    ASSERT_EQ(::write(pair.pump, &unread, 1), 1);
    ASSERT_EQ(::write(pair.peer.get(), "ab", 2), 2);
    pair.peer.reset();
    auto sent = pump_from(pair.pump);
    EXPECT_EQ(decode_all(sent.chunks), "ab");
    ASSERT_EQ(sent.failures.size(), 1u);
    EXPECT_EQ(sent.failures[0], util::Error::from_os(ECONNRESET).message());
    EXPECT_TRUE(sent.ended);
    EXPECT_EQ(sent.end, apis::PumpOutEnd::ReadFailed);
}

// Feeds `chunks` (then a failure when `fail_at_end`) through `pump_in` into a readiness
// sink on `pump_fd`.
apis::PumpInEnd pump_into(int pump_fd, std::vector<std::string> chunks, bool fail_at_end,
                          std::string* observed) {
    return test_support::run_coro([&]() -> asio::awaitable<apis::PumpInEnd> {
        auto output = wrap_descriptor(co_await asio::this_coro::executor, pump_fd);
        auto observe = [observed](std::span<std::uint8_t const> bytes) {
            observed->append(bytes.begin(), bytes.end());
        };
        auto sink = apis::readiness_sink(output, observe);
        auto [tx, rx] = rpc::make_channel<rpc::Base64>(1);
        auto feed = [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (auto const& chunk : chunks) {
                auto bytes =
                    std::span{reinterpret_cast<std::uint8_t const*>(chunk.data()), chunk.size()};
                rpc::Base64 item{bytes};
                if (!co_await tx.send(std::move(item))) break;
            }
            if (fail_at_end) (void)co_await tx.fail(util::Error{"Route closed"});
            tx.release();
        };
        apis::PumpInEnd end;
        auto drain = [&]() -> asio::awaitable<void> { end = co_await apis::pump_in(rx, *sink); };
        co_await (feed() && drain());
        co_return end;
    });
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(ByteStreamPumps, SinkWritesChunksInOrderAndTellsHowTheStreamEnded) {
    struct Case {
        char const* name;
        bool fail_at_end;
    };
    for (auto const c : {Case{"ended", false}, Case{"failed", true}}) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::string observed;
        // More than a socket buffer holds, so the sink waits for room while the test reads.
        std::vector<std::string> chunks{pattern(3), std::string(300000, 'z'), pattern(5000)};
        std::string received;
        std::thread reader{[&] { received = read_to_end(pair.peer.get()); }};
        // The pump's end is closed with its descriptor when the pump is done: the reader sees
        // the end of the data.
        auto end = pump_into(pair.pump, chunks, c.fail_at_end, &observed);
        reader.join();
        EXPECT_TRUE(end.written);
        EXPECT_EQ(end.failure.has_value(), c.fail_at_end);
        auto const whole = chunks[0] + chunks[1] + chunks[2];
        EXPECT_EQ(received, whole);
        EXPECT_EQ(observed, whole);
    }
}

TEST(ByteStreamPumps, AFailedWriteEndsThePumpWithItsError) {
    std::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    SocketPair pair;
    pair.peer.reset();
    std::string observed;
    auto end = pump_into(pair.pump, {"one", "two"}, false, &observed);
    ASSERT_FALSE(end.written);
    EXPECT_EQ(end.written.error().message(), util::Error::from_os(EPIPE).message());
    EXPECT_FALSE(end.failure);
    EXPECT_EQ(observed, "one");  // the first write failed; nothing after it was tried
}

}  // namespace
