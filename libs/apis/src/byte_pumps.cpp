#include "byte_pumps.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <variant>

namespace apis {

namespace asio = boost::asio;

namespace {

// Chunks one trip of a blocking source fetches (512 KiB): each chunk is still sent as its own
// item, but the thread hops and wake-ups of a trip are shared by all of them.
constexpr std::size_t kReadsPerTrip = 64;
// Chunks of a source's first trip: a small file is read without room for a whole trip.
constexpr std::size_t kFirstTripReads = 4;
// Received bytes handed to the blocking pool at once by a blocking sink.
constexpr std::size_t kWriteBatchBytes = 512 * 1024;
// Batches of a blocking sink that may wait on the pool or be written there at a time.
constexpr std::size_t kWritesInFlight = 4;
// Longest wait for a pipe or terminal to become readable before reading it again anyway.
constexpr auto kInputRecheck = std::chrono::milliseconds(250);

// An empty trip with room for every chunk, made by the worker that later sends the chunks and
// frees them. A string freed by the thread that allocated it goes back to that thread's heap; one
// allocated on a pool thread and freed by the worker had to take the pool thread's heap lock while
// that thread allocated the next trip, which put the worker to sleep thousands of times per GiB.
ReadTrip empty_trip(std::size_t chunks) {
    ReadTrip trip;
    trip.chunks.resize(chunks);
    for (auto& chunk : trip.chunks) chunk.text.reserve(rpc::base64_encoded_size(kChunkSize));
    return trip;
}

// A trip over a regular file: one read of a whole trip's worth into the source's own block, cut
// into chunks. Up to the end of the file every read of a regular file returns all it was asked
// for, so the chunks are those that reads of kChunkSize bytes would give, for a fraction of the
// system calls, and the kernel copies into a block that stays in the cache.
void read_block_trip(int fd, rpc::Bytes& block, ReadTrip& trip) {
    block.resize(kChunkSize * trip.chunks.size());
    auto const read = util::read_some(fd, std::as_writable_bytes(std::span{block}));
    if (!read) {
        trip.error = read.error();
        return;
    }
    std::size_t const n = *read;
    for (std::size_t at = 0; at < n; at += kChunkSize) {
        trip.chunks[trip.count++].assign(
            std::span{block}.subspan(at, std::min(kChunkSize, n - at)));
    }
    // A short read is the end of the file, which the next trip confirms.
    trip.end = n == 0;
}

// A trip over any other file (a pipe, a device, a terminal): each chunk is what one read of
// kChunkSize bytes returns. The descriptor does not block: the trip ends with what was there, and
// a trip that found nothing (no chunk, no end, no error) tells the source to wait for input.
void read_chunk_trip(int fd, rpc::Bytes& block, ReadTrip& trip) {
    block.resize(kChunkSize);
    while (trip.count < trip.chunks.size()) {
        auto const read = util::read_some(fd, std::as_writable_bytes(std::span{block}));
        if (!read) {
            if (read.error().os_code() == EAGAIN) return;  // nothing more for now
            trip.error = read.error();
            return;
        }
        if (*read == 0) {
            trip.end = true;
            return;
        }
        trip.chunks[trip.count++].assign(std::span{block}.first(*read));
    }
}

struct BlockingFile {
    util::UniqueFd file;
    std::optional<bool> regular;  // known after the first trip
    rpc::Bytes block;             // what the trips read into
};

void read_trip(BlockingFile& source, ReadTrip& trip) {
    if (!source.regular) {
        struct stat st {};
        source.regular = ::fstat(source.file.get(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (*source.regular) {
        read_block_trip(source.file.get(), source.block, trip);
    } else {
        read_chunk_trip(source.file.get(), source.block, trip);
    }
}

// Reads the file trip after trip into `trips` while the pump sends the trip before: the blocking
// read of the next block overlaps the sending of this one. A pipe or terminal is waited on by the
// readiness driver before its first read (a FIFO reads as ended until its first writer comes) and
// whenever it has nothing to read.
asio::awaitable<void> read_blocking(BlockingPool pool, std::shared_ptr<BlockingFile> source,
                                    util::QueueSender<ReadTrip> trips,
                                    util::QueueReceiver<bool> started) {
    std::optional<asio::posix::stream_descriptor> input;
    if (reads_can_wait(source->file.get())) {
        // A descriptor of its own for the waits; the trips read the source's.
        auto waitable = co_await waitable_copy(source->file.get());
        if (!waitable) {
            ReadTrip failed;
            failed.error = waitable.error();
            (void)co_await trips.send(std::move(failed));
            co_return;
        }
        input.emplace(std::move(*waitable));
        if (!co_await wait_for_input(*input)) co_return;
    }
    for (std::size_t reads = kFirstTripReads;; reads = kReadsPerTrip) {
        auto read = [source, trip = empty_trip(reads)]() mutable {
            read_trip(*source, trip);
            return std::move(trip);
        };
        auto trip = co_await util::run_blocking(pool, std::move(read));
        if (input && trip.count == 0 && !trip.end && !trip.error) {
            if (!co_await wait_for_input(*input)) co_return;
            continue;
        }
        bool const last = trip.end || trip.error.has_value();
        bool const taken = co_await trips.send(std::move(trip));
        if (!taken || last) co_return;
        if (started) {
            if (!co_await started.recv()) co_return;  // the pump ended before any credit came
            started = {};
        }
    }
}

class BlockingSink final : public ChunkSink {
public:
    BlockingSink(BlockingPool pool, BlockingWrite write)
        : writes_(asio::make_strand(pool)),
          write_(std::make_shared<BlockingWrite>(std::move(write))) {
        auto [tx, rx] = util::make_queue<util::Result<void>>(kWritesInFlight);
        outcome_tx_ = std::move(tx);
        outcomes_ = std::move(rx);
    }

    asio::awaitable<util::Result<void>> put(rpc::Base64 chunk) override {
        batch_bytes_ += chunk.bytes.size();
        batch_.push_back(std::move(chunk));
        if (batch_bytes_ < kWriteBatchBytes) co_return written_;
        co_return co_await hand_over();
    }

    asio::awaitable<util::Result<void>> settle() override {
        (void)co_await hand_over();
        while (in_flight_ > 0) co_await wait_outcome();
        co_return written_;
    }

private:
    void take_outcome(util::Result<void> outcome) {
        --in_flight_;
        if (written_ && !outcome) written_ = std::move(outcome);
    }

    // Waits for one outcome; a lost one (a job that never ran) is an error.
    asio::awaitable<void> wait_outcome() {
        auto outcome = co_await outcomes_.recv();
        take_outcome(outcome ? std::move(*outcome)
                             : util::Result<void>{util::Error{"a batch of the write was lost"}});
    }

    asio::awaitable<util::Result<void>> hand_over() {
        while (auto outcome = outcomes_.try_recv()) take_outcome(std::move(*outcome));
        if (in_flight_ == kWritesInFlight) co_await wait_outcome();
        if (!written_ || batch_.empty()) co_return written_;
        batch_bytes_ = 0;
        ++in_flight_;
        asio::post(writes_, [write = write_, chunks = std::exchange(batch_, {}),
                             done = outcome_tx_]() mutable {
            util::Result<void> outcome;
            try {
                for (auto const& chunk : chunks) {
                    outcome = (*write)(std::as_bytes(std::span{chunk.bytes}));
                    if (!outcome) break;
                }
            } catch (std::exception const& e) {
                outcome = util::Error{std::string{"blocking job failed: "} + e.what()};
            }
            // Never full: the sink has no more batches out than the queue holds.
            (void)done.try_send(outcome);
        });
        co_return written_;
    }

    asio::strand<BlockingPool> writes_;
    std::shared_ptr<BlockingWrite> write_;
    // Each batch handed over sends its outcome here; the sink never has more out than fit.
    util::QueueSender<util::Result<void>> outcome_tx_;
    util::QueueReceiver<util::Result<void>> outcomes_;
    std::size_t in_flight_ = 0;
    util::Result<void> written_;  // the first failed write, if any
    std::vector<rpc::Base64> batch_;
    std::size_t batch_bytes_ = 0;
};

class ReadinessSink final : public ChunkSink {
public:
    ReadinessSink(Descriptor output, ChunkObserver observe)
        : output_(std::move(output)), observe_(std::move(observe)) {}

    asio::awaitable<util::Result<void>> put(rpc::Base64 chunk) override {
        if (!written_) co_return written_;
        if (observe_) observe_(chunk.bytes);
        auto [ec, n] = co_await asio::async_write(
            *output_, asio::buffer(chunk.bytes.data(), chunk.bytes.size()),
            asio::as_tuple(asio::use_awaitable));
        static_cast<void>(n);
        if (ec) written_ = util::Error::from_code(ec);
        co_return written_;
    }

    asio::awaitable<util::Result<void>> settle() override { co_return written_; }

private:
    Descriptor output_;
    ChunkObserver observe_;
    util::Result<void> written_;
};

}  // namespace

ChunkSource blocking_source(BlockingPool pool, util::UniqueFd file) {
    auto source = std::make_shared<BlockingFile>();
    source->file = std::move(file);
    return [pool, source](util::QueueSender<ReadTrip> trips, util::QueueReceiver<bool> started) {
        return read_blocking(pool, source, std::move(trips), std::move(started));
    };
}

ReadinessSource::ReadinessSource(Descriptor input, ChunkObserver observe)
    : input_(std::move(input)), observe_(std::move(observe)) {}

asio::awaitable<std::optional<ReadTrip>> ReadinessSource::next(std::size_t chunks) {
    std::size_t const size = kChunkSize * std::max<std::size_t>(chunks, 1);
    if (buffer_.size() < size) buffer_.resize(size);
    auto [ec, n] = co_await input_->async_read_some(asio::buffer(buffer_.data(), size),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    ReadTrip trip;
    if (ec == asio::error::eof) {
        trip.end = true;
    } else if (ec) {
        trip.error = util::Error::from_code(ec);
    } else {
        trip.chunks.reserve((n + kChunkSize - 1) / kChunkSize);
        for (std::size_t at = 0; at < n; at += kChunkSize) {
            auto const bytes =
                std::span<std::uint8_t const>{buffer_.data() + at, std::min(kChunkSize, n - at)};
            if (observe_) observe_(bytes);
            trip.chunks.emplace_back(bytes);
        }
        trip.count = trip.chunks.size();
    }
    co_return trip;
}

ReadinessSource readiness_source(Descriptor input, ChunkObserver observe) {
    return ReadinessSource{std::move(input), std::move(observe)};
}

std::unique_ptr<ChunkSink> blocking_sink(BlockingPool pool, BlockingWrite write) {
    return std::make_unique<BlockingSink>(std::move(pool), std::move(write));
}

std::unique_ptr<ChunkSink> readiness_sink(Descriptor output, ChunkObserver observe) {
    return std::make_unique<ReadinessSink>(std::move(output), std::move(observe));
}

asio::awaitable<PumpInEnd> pump_in(rpc::Receiver<rpc::Base64>& stream, ChunkSink& sink) {
    PumpInEnd end;
    while (true) {
        auto event = co_await stream.recv();
        if (!event) break;
        if (auto* failure = std::get_if<rpc::FailureInfo>(&*event)) {
            end.failure = std::move(*failure);
            break;
        }
        auto put = co_await sink.put(std::move(std::get<rpc::Base64>(*event)));
        if (!put) break;
    }
    end.written = co_await sink.settle();
    co_return end;
}

bool reads_can_wait(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

asio::awaitable<util::Result<asio::posix::stream_descriptor>> waitable_copy(int fd) {
    int const copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return util::Error::from_os(errno);
    co_return asio::posix::stream_descriptor{co_await asio::this_coro::executor, copy};
}

// A device that the readiness driver cannot watch (such as /dev/zero) counts as always readable.
// The driver reports changes, so one that came between the last read and this wait (the writer of
// a pipe that many read from closed it) would be missed: every kInputRecheck the state is looked
// at again with poll(2), which also tells a FIFO that never had a writer (not ready) from one
// whose writers are gone (ended).
asio::awaitable<bool> wait_for_input(asio::posix::stream_descriptor& input) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        asio::steady_timer recheck{input.get_executor(), kInputRecheck};
        auto const woken = co_await (input.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable)) ||
                                     recheck.async_wait(asio::as_tuple(asio::use_awaitable)));
        auto const ec = std::visit([](auto const& outcome) { return std::get<0>(outcome); }, woken);
        if (ec == asio::error::operation_aborted) co_return false;
        if (woken.index() == 0) co_return true;
        pollfd state{input.native_handle(), POLLIN, 0};
        if (::poll(&state, 1, 0) > 0) co_return true;
    }
}

}  // namespace apis
