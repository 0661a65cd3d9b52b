#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rpc/channels.hpp"
#include "rpc/codec.hpp"
#include "util/error.hpp"
#include "util/queue.hpp"
#include "util/task.hpp"
#include "util/unique_fd.hpp"

// The byte-stream pumps that every service moving bytes shares: one from a source (a file, a
// pipe, a terminal, a socket) to a stream towards the client in chunks of Base64, as fast as the
// client's credit allows, and one from a stream of the client's chunks into a sink.

namespace apis {

using BlockingPool = boost::asio::thread_pool::executor_type;
/// A non-blocking descriptor that the readiness driver of the pump's worker watches, shared by
/// the two pumps of one pipe, terminal or socket.
using Descriptor = std::shared_ptr<boost::asio::posix::stream_descriptor>;
/// Sees the bytes of each chunk as they were read or received (for a Trace line).
using ChunkObserver = std::function<void(std::span<std::uint8_t const>)>;

/// Bytes per chunk: each chunk a pump sends is the result of one read of at most this size.
inline constexpr std::size_t kChunkSize = 8192;

/// Chunks read one after the other, each already in Base64, then what ended the reading.
struct ReadTrip {
    std::vector<rpc::Base64Text> chunks;  // the first `count` hold what was read
    std::size_t count = 0;
    std::optional<util::Error> error;  // the read that failed, after the chunks
    bool end = false;                  // end of file, after the chunks
};

/// Reads its source trip after trip into `trips` until the end, a failed read, or the pump is
/// gone (`trips` refuses). No more than one trip is read before `started` gives a value, which
/// it does once the client took the first chunk: a client that never grants credit holds one
/// small trip, not the trips read ahead.
using ChunkSource = std::function<boost::asio::awaitable<void>(util::QueueSender<ReadTrip> trips,
                                                               util::QueueReceiver<bool> started)>;

/// A file read on the blocking pool: a regular file in trips of 512 KiB (the first of 32 KiB), cut
/// into chunks of kChunkSize bytes; a pipe, FIFO, terminal or device one read of kChunkSize bytes
/// per chunk, waited on by the readiness driver whenever it has nothing to read, so it holds no
/// pool thread however long it stays quiet. The chunks are turned into Base64 on the pool.
[[nodiscard]] ChunkSource blocking_source(BlockingPool pool, util::UniqueFd file);

/// A pipe, terminal or socket read on the worker when the readiness driver says it has input,
/// by the pump itself: what a read returns is sent at once, cut into chunks of at most kChunkSize
/// bytes. The first reads take one chunk each; once the client has taken some (the stream holds
/// two chunks before its credit), a read takes up to a pipe's worth of chunks, which spares the
/// system calls and wake-ups of seven reads in eight while never reading further ahead of the
/// client than the chunks of one read.
class ReadinessSource {
public:
    ReadinessSource(Descriptor input, ChunkObserver observe);

    /// Waits for input and reads it: at most `chunks` chunks, the end, or the failed read.
    /// Nothing when the wait was cancelled.
    [[nodiscard]] boost::asio::awaitable<std::optional<ReadTrip>> next(std::size_t chunks);

private:
    Descriptor input_;
    ChunkObserver observe_;
    rpc::Bytes buffer_;  // grows to the largest read once
};

/// Chunks a readiness source reads one at a time before reading several at once: the stream
/// holds two before the client's credit, so the third is sent only once the client granted some.
inline constexpr std::size_t kSingleChunkReads = 3;
/// Chunks one read of a readiness source may take (64 KiB, a pipe's default capacity).
inline constexpr std::size_t kChunksPerRead = 8;

[[nodiscard]] ReadinessSource readiness_source(Descriptor input, ChunkObserver observe = {});

/// How a pump towards the client ended.
enum class PumpOutEnd {
    SourceEnded,  // the source's end was reached and every chunk sent
    ReadFailed,   // a read failed; `fail` has been awaited
    ClientGone,   // the client's stream can take nothing more
};

/// Sends the chunks of `source` on `sender`, each made an item by `wrap(rpc::Base64Text)`, as fast
/// as the client's credit allows. A failed read is handed to `fail(sender, error)` (an awaitable),
/// which may send a failure item or fail the stream; then the pump ends. A client that has gone
/// away ends the pump. The reading runs as a child of the pump: however the pump ends, the
/// reading has been cancelled and awaited by then.
template <class Item, class Wrap, class Fail>
boost::asio::awaitable<PumpOutEnd> pump_out(ChunkSource source, rpc::Sender<Item>& sender,
                                            Wrap wrap, Fail fail) {
    using namespace boost::asio::experimental::awaitable_operators;
    // One trip waits while the pump sends another and a third is being read.
    auto [trips_in, trips] = util::make_queue<ReadTrip>(1);
    auto [started, started_out] = util::make_queue<bool>(1);
    auto end = PumpOutEnd::SourceEnded;
    auto read = [&]() -> boost::asio::awaitable<void> {
        co_await source(std::move(trips_in), std::move(started_out));
        co_await util::park();
    };
    auto send = [&]() -> boost::asio::awaitable<void> {
        while (auto trip = co_await trips.recv()) {
            for (std::size_t i = 0; i < trip->count; ++i) {
                auto item = wrap(std::move(trip->chunks[i]));
                auto sent = co_await sender.send(std::move(item));
                if (!sent) {
                    end = PumpOutEnd::ClientGone;
                    co_return;
                }
            }
            // The stream holds one item before the client's credit: a first trip of more than
            // one chunk has gone out only once the client granted some.
            if (started) {
                bool go = true;
                (void)started.try_send(go);
                started.release();
            }
            if (trip->error) {
                end = PumpOutEnd::ReadFailed;
                co_await fail(sender, *trip->error);
                co_return;
            }
        }
    };
    co_await (send() || read());
    co_return end;
}

/// The same for a readiness source, which the pump reads itself between its sends: it runs on the
/// same worker, so a task of its own would only add a hand-over per read.
template <class Item, class Wrap, class Fail>
boost::asio::awaitable<PumpOutEnd> pump_out(ReadinessSource source, rpc::Sender<Item>& sender,
                                            Wrap wrap, Fail fail) {
    std::size_t sent = 0;
    while (true) {
        auto trip = co_await source.next(sent < kSingleChunkReads ? 1 : kChunksPerRead);
        if (!trip) co_return PumpOutEnd::ClientGone;  // cancelled: the pump's owner ends it
        if (trip->count == 1) {
            auto item = wrap(std::move(trip->chunks[0]));
            auto sent_item = co_await sender.send(std::move(item));
            if (!sent_item) co_return PumpOutEnd::ClientGone;
        } else if (trip->count > 1) {
            // One hand-over for the whole read; the next read comes once the stream took it.
            std::vector<Item> items;
            items.reserve(trip->count);
            for (std::size_t i = 0; i < trip->count; ++i) {
                items.push_back(wrap(std::move(trip->chunks[i])));
            }
            auto sent_items = co_await sender.send_all(std::move(items));
            if (!sent_items) co_return PumpOutEnd::ClientGone;
        }
        sent += trip->count;
        if (trip->error) {
            co_await fail(sender, *trip->error);
            co_return PumpOutEnd::ReadFailed;
        }
        if (trip->end) co_return PumpOutEnd::SourceEnded;
    }
}

/// Where a pump puts the client's chunks.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    /// Takes one chunk; a sink may hold it back to write it with the next ones. Error: a write
    /// that failed (this one or one before).
    [[nodiscard]] virtual boost::asio::awaitable<util::Result<void>> put(rpc::Base64 chunk) = 0;
    /// Returns once everything put has been written, with the first failed write if any.
    [[nodiscard]] virtual boost::asio::awaitable<util::Result<void>> settle() = 0;
};

/// Writes the bytes it is given on the blocking pool, or fails.
using BlockingWrite = std::function<util::Result<void>(std::span<std::byte const>)>;

/// A sink for a file: chunks go to the blocking pool in batches of 512 KiB, written one after the
/// other in order (a strand of the pool) while the pump gathers the next ones; up to four batches
/// are queued there, so the pool goes on writing while the worker is busy with other messages.
[[nodiscard]] std::unique_ptr<ChunkSink> blocking_sink(BlockingPool pool, BlockingWrite write);

/// A sink for a pipe, terminal or socket: each chunk is written at once, on the worker, waiting on
/// the readiness driver while the descriptor is full.
[[nodiscard]] std::unique_ptr<ChunkSink> readiness_sink(Descriptor output,
                                                        ChunkObserver observe = {});

/// How the client's stream into a sink ended.
struct PumpInEnd {
    util::Result<void> written;               // the first failed write, if any
    std::optional<rpc::FailureInfo> failure;  // the client's stream failed (else it ended)
};

/// Moves the chunks of `stream` into `sink` until the stream ends or fails, or a write fails.
/// Whatever ends the pump, every chunk handed to the sink has been written (or failed) by then.
[[nodiscard]] boost::asio::awaitable<PumpInEnd> pump_in(rpc::Receiver<rpc::Base64>& stream,
                                                        ChunkSink& sink);

// Waiting for input on a descriptor that the blocking pool reads.

/// True for a descriptor that reads can wait on: a pipe, a socket, a terminal or another
/// character device. Regular files, directories and block devices answer at once.
[[nodiscard]] bool reads_can_wait(int fd) noexcept;

/// A copy of `fd` that the readiness driver of the calling worker watches (a duplicate, so that
/// the reads can go on through `fd` on the blocking pool). Errors: dup's.
[[nodiscard]] boost::asio::awaitable<util::Result<boost::asio::posix::stream_descriptor>>
waitable_copy(int fd);

/// Waits until `input` has something to read, its end or an error. False when the wait was
/// cancelled.
[[nodiscard]] boost::asio::awaitable<bool> wait_for_input(
    boost::asio::posix::stream_descriptor& input);

}  // namespace apis
