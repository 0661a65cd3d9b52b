#include "apis/fs_api.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "apis/fs_codec.hpp"
#include "fs/fs_ops.hpp"
#include "fs/fs_util.hpp"
#include "fs/io_error.hpp"
#include "fs/protocol_path.hpp"
#include "fs/sha1.hpp"
#include "fs/write_target.hpp"
#include "logging/logging.hpp"
#include "rpc/channels.hpp"
#include "util/lifetime.hpp"
#include "util/queue.hpp"
#include "util/task.hpp"
#include "util/task_group.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace apis {

struct FsApi::Shared {
    util::Uid instance;
    std::shared_ptr<fs::TempDirs> temp_dirs;
    asio::thread_pool::executor_type pool;
};

namespace {

constexpr std::string_view kLogTarget = "apis::fs_api";

// Bytes per chunk of a read pump: each chunk is the result of one read of this size. Hashing
// reads in pieces of this size too.
constexpr std::size_t kChunkSize = 8192;
// Bytes per read of charset detection, which mostly stops at the first decisive byte.
constexpr std::size_t kCharsetChunk = 64 * 1024;
// Chunks one trip of a read pump to the blocking pool fetches (512 KiB): each chunk is still sent
// as its own item, but the thread hops and wake-ups of a trip are shared by all of them.
constexpr std::size_t kReadsPerTrip = 64;
// Chunks of a pump's first trip: a small file is read without room for a whole trip.
constexpr std::size_t kFirstTripReads = 4;
// Received bytes handed to the blocking pool at once by a write pump.
constexpr std::size_t kWriteBatchBytes = 512 * 1024;
// Longest wait for a pipe or terminal to become readable before reading it again anyway.
constexpr auto kInputRecheck = std::chrono::milliseconds(250);
// Pauses between attempts of a writer to take a file's lock that another writer holds.
constexpr auto kFirstLockPause = std::chrono::milliseconds(2);
constexpr auto kLongestLockPause = std::chrono::milliseconds(100);
// Batches of a write pump that may wait on the pool or be written there at a time.
constexpr std::size_t kWritesInFlight = 4;

using Pool = asio::thread_pool::executor_type;
using SharedRef = std::shared_ptr<FsApi::Shared const>;
template <class T>
using FsResult = rpc::RpcResult<T, fs::IOError>;
using ChunkSender = rpc::Sender<FsResult<rpc::Base64>>;
using ChunkReceiver = rpc::Receiver<rpc::Base64>;
// A read pump's chunks are turned into Base64 on the blocking pool, with the reading.
using ReadSender = rpc::Sender<FsResult<rpc::Base64Text>>;

// A local path in a log line, converted only when the line is written.
struct Shown {
    stdfs::path const& path;
};

}  // namespace
}  // namespace apis

template <>
struct fmt::formatter<apis::Shown> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(apis::Shown const& shown, Context& ctx) const {
        std::string text;
        logging::append_outside(text, logging::outside(util::display(shown.path)));
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

namespace apis {
namespace {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<util::Result<T>> : std::true_type {};

// Runs `fn` on the blocking pool. An exception escaping it (a broken invariant in the job) becomes
// the call's error instead of ending the call task without an answer.
template <class Fn>
auto job(Pool pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    static_assert(IsResult<R>::value, "blocking jobs return util::Result");
    // Carried in an optional: the value need not be default-constructible.
    auto guarded = [fn = std::move(fn)]() mutable {
        try {
            return std::optional<R>{fn()};
        } catch (std::exception const& e) {
            return std::optional<R>{util::Error{std::string{"blocking job failed: "} + e.what()}};
        }
    };
    auto outcome = co_await util::run_blocking(pool, std::move(guarded));
    co_return std::move(*outcome);
}

// A file name cannot hold a NUL byte, and the C string of a path would end at the first one: a
// recursive delete of "/x/scratch\0/sub" would remove /x/scratch. Such a path is refused as the
// system refuses an invalid name.
util::Result<void> check_nul(stdfs::path const& local) {
    if (local.native().find('\0') == std::string::npos) return {};
    return util::Error::io_kind(EINVAL, "file name contained an unexpected NUL byte")
        .context("path: " + util::display(local));
}

// `fn` behind the NUL check of `paths`: the job fails before `fn` touches the file system.
template <class Fn>
auto checked(std::initializer_list<stdfs::path> paths, Fn fn) {
    return [paths = std::vector<stdfs::path>(paths),
            fn = std::move(fn)]() mutable -> std::invoke_result_t<Fn&> {
        for (auto const& path : paths) {
            if (auto valid = check_nul(path); !valid) return valid.error();
        }
        return fn();
    };
}

// The method's outcome as a result for the client: operating-system errors become an IOError
// inside the result, anything else fails the call.
template <class T>
util::Result<FsResult<T>> to_fs_result(util::Result<T> outcome) {
    if (outcome) return FsResult<T>::success(std::move(*outcome));
    if (auto io = fs::to_io_error(outcome.error())) return FsResult<T>::failure(std::move(*io));
    return outcome.error();
}

util::Result<FsResult<rpc::Unit>> to_fs_result(util::Result<void> outcome) {
    if (outcome) return FsResult<rpc::Unit>::success(rpc::Unit{});
    if (auto io = fs::to_io_error(outcome.error()))
        return FsResult<rpc::Unit>::failure(std::move(*io));
    return outcome.error();
}

rpc::Base64 to_base64(fs::Sha1::Digest const& digest) {
    return rpc::Base64{std::span<std::uint8_t const>{digest}};
}

util::Result<rpc::Base64> to_base64(util::Result<fs::Sha1::Digest> const& digest) {
    if (!digest) return digest.error();
    return to_base64(*digest);
}

// Takes the arguments named `names` in order, decoding each into its type; the first that fails
// to decode ends the reading with its error.
template <class... Ts>
util::Result<std::tuple<Ts...>> take_args(rpc::Arguments& args,
                                          std::array<std::string_view, sizeof...(Ts)> names) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->util::Result<std::tuple<Ts...>> {
        std::tuple<std::optional<Ts>...> slots;
        std::optional<util::Error> error;
        auto take_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            if (error) return;
            using T = std::tuple_element_t<K, std::tuple<Ts...>>;
            auto value = args.take<T>(names[K]);
            if (!value) {
                error = value.error();
                return;
            }
            std::get<K>(slots).emplace(std::move(*value));
        };
        (take_one(std::integral_constant<std::size_t, I>{}), ...);
        if (error) return *error;
        return std::tuple<Ts...>{std::move(*std::get<I>(slots))...};
    }
    (std::index_sequence_for<Ts...>{});
}

// ---------------------------------------------------------------------------------------------
// Host description

std::string host_name() {
    long const max = ::sysconf(_SC_HOST_NAME_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(max > 0 ? max : 255) + 1, '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) {
        logging::warn(kLogTarget, "error on getting host name {}",
                      util::Error::from_os(errno).message());
        return "undefined";
    }
    buffer.back() = '\0';
    return util::to_utf8_lossy(buffer.data());
}

// HOME when set and not empty, else the user database's entry of the current user.
std::optional<stdfs::path> home_directory() {
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return stdfs::path{home};
    }
    long const recommended = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(recommended > 0 ? static_cast<std::size_t>(recommended) : 512);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return stdfs::path{found->pw_dir};
}

// ---------------------------------------------------------------------------------------------
// Read pump

// Up to kReadsPerTrip chunks (as many as the trip has room for) read one after the other, each
// already in Base64, then what ended the trip.
struct ReadTrip {
    std::vector<rpc::Base64Text> chunks;  // the first `count` hold what was read
    std::size_t count = 0;
    std::optional<util::Error> error;  // the read that failed, after the chunks
    bool end = false;                  // end of file, after the chunks
};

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

// A trip of a pump over a regular file: one read of a whole trip's worth into the pump's own
// block, cut into chunks. Up to the end of the file every read of a regular file returns all it
// was asked for, so the chunks are those that reads of kChunkSize bytes would give, for a fraction
// of the system calls, and the kernel copies into a block that stays in the cache.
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
// a trip that found nothing (no chunk, no end, no error) tells the pump to wait for input.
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

struct ReadSource {
    util::UniqueFd file;
    std::optional<bool> regular;  // known after the first trip
    rpc::Bytes block;             // what the trips read into
};

void read_trip(ReadSource& source, ReadTrip& trip) {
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

// True for a descriptor that reads can wait on: a pipe, a socket, a terminal or another
// character device. Regular files, directories and block devices answer at once.
bool reads_can_wait(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

// A copy of `fd` that the readiness driver of the calling worker watches (a duplicate, so that
// the reads can go on through `fd` on the blocking pool). Errors: dup's.
asio::awaitable<util::Result<asio::posix::stream_descriptor>> waitable_copy(int fd) {
    int const copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return util::Error::from_os(errno);
    co_return asio::posix::stream_descriptor{co_await asio::this_coro::executor, copy};
}

// Waits until `input` has something to read, its end or an error. False when the wait was
// cancelled. A device that the readiness driver cannot watch (such as /dev/zero) counts as always
// readable. The driver reports changes, so one that came between the last read and this wait (the
// writer of a pipe that many read from closed it) would be missed: every kInputRecheck the state
// is looked at again with poll(2), which also tells a FIFO that never had a writer (not ready)
// from one whose writers are gone (ended).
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

// Reads the file trip after trip into `trips` while the pump sends the trip before: the blocking
// read of the next block overlaps the sending of this one. Ends after the trip that met the end of
// the file or an error, or when the pump is gone. A pipe or terminal is waited on by the readiness
// driver, before its first read (a FIFO reads as ended until its first writer comes) and whenever
// it has nothing to read, so it holds no pool thread however long it stays quiet. Nothing is read
// beyond the first trip until `started` says that the client took its first chunk: a client that
// never grants credit holds one small trip, not the trips read ahead.
asio::awaitable<void> read_ahead(Pool pool, std::shared_ptr<ReadSource> source,
                                 util::QueueSender<ReadTrip> trips,
                                 util::QueueReceiver<bool> started) {
    std::optional<asio::posix::stream_descriptor> input;
    if (reads_can_wait(source->file.get())) {
        // A descriptor of its own for the waits; the trips read the pump's.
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

// Sends the file's contents in chunks of kChunkSize bytes, as fast as the client's credit allows.
// A read error is sent as a failure item carrying the error's own text; then the stream ends. A
// client that has gone away ends the pump.
asio::awaitable<void> read_pump(Pool pool, util::UniqueFd file, ReadSender sender) {
    using namespace asio::experimental::awaitable_operators;
    auto source = std::make_shared<ReadSource>();
    source->file = std::move(file);
    // One trip waits while the pump sends another and a third is being read.
    auto [trips_in, trips] = util::make_queue<ReadTrip>(1);
    auto [started, started_out] = util::make_queue<bool>(1);
    // The reading runs beside the sending as a child of this frame, and stays until the sending
    // has ended: however the sending ends, the reading is cancelled and awaited then.
    auto read = [&]() -> asio::awaitable<void> {
        co_await read_ahead(pool, source, std::move(trips_in), std::move(started_out));
        co_await util::park();
    };
    auto send = [&]() -> asio::awaitable<void> {
        while (auto trip = co_await trips.recv()) {
            for (std::size_t i = 0; i < trip->count; ++i) {
                auto item = FsResult<rpc::Base64Text>::success(std::move(trip->chunks[i]));
                auto sent = co_await sender.send(std::move(item));
                if (!sent) co_return;
            }
            // The stream holds one item before the client's credit: a first trip of more than
            // one chunk has gone out only once the client granted some.
            if (started) {
                bool go = true;
                (void)started.try_send(go);
                started.release();
            }
            if (trip->error) {
                auto const code = trip->error->os_code().value_or(EIO);
                auto item = FsResult<rpc::Base64Text>::failure(
                    fs::IOError{fs::io_error_type(code), trip->error->message(), std::nullopt});
                (void)co_await sender.send(std::move(item));
                co_return;
            }
        }
    };
    co_await (send() || read());
}

// ---------------------------------------------------------------------------------------------
// Write pumps ("writeFile", "createFile")

util::Error error_from_failure(rpc::FailureInfo const& failure) {
    if (failure.request_error) return util::Error{*failure.request_error};
    return util::Error{rpc::debug_string(failure)};
}

// Moves the chunks of `stream` into `target` until the stream ends (success) or fails (the
// client's failure, a closed route, a lost connection: an error with the context "path: " +
// target). Chunks go to the blocking pool in batches, written one after the other in order (a
// strand of the pool) while the pump gathers the next ones: up to kWritesInFlight batches are
// queued there, so the pool goes on writing while the worker is busy with other messages. Whatever
// ends the pump, every batch handed over has been written by then, so the caller may abort.
template <class Target>
asio::awaitable<util::Result<void>> pump_chunks(Pool pool, ChunkReceiver& stream,
                                                std::shared_ptr<Target> target,
                                                stdfs::path const& target_path) {
    auto writes = asio::make_strand(pool);
    // Each batch handed over sends its outcome here; the pump never has more out than fit.
    auto [outcome_tx, outcomes] = util::make_queue<util::Result<void>>(kWritesInFlight);
    std::size_t in_flight = 0;
    util::Result<void> written;  // the first failed write, if any
    auto take_outcome = [&](util::Result<void> outcome) {
        --in_flight;
        if (written && !outcome) written = std::move(outcome);
    };
    // Waits for one outcome; a lost one (a job that never ran) is an error.
    auto wait_outcome = [&]() -> asio::awaitable<void> {
        auto outcome = co_await outcomes.recv();
        take_outcome(outcome ? std::move(*outcome)
                             : util::Result<void>{util::Error{"a batch of the write was lost"}});
    };
    auto settle_all = [&]() -> asio::awaitable<util::Result<void>> {
        while (in_flight > 0) co_await wait_outcome();
        co_return written;
    };
    std::vector<rpc::Base64> batch;
    std::size_t batch_bytes = 0;
    auto hand_over = [&]() -> asio::awaitable<util::Result<void>> {
        while (auto outcome = outcomes.try_recv()) take_outcome(std::move(*outcome));
        if (in_flight == kWritesInFlight) co_await wait_outcome();
        if (!written || batch.empty()) co_return written;
        batch_bytes = 0;
        ++in_flight;
        asio::post(writes,
                   [target, chunks = std::exchange(batch, {}), done = outcome_tx]() mutable {
                       util::Result<void> outcome;
                       try {
                           for (auto const& chunk : chunks) {
                               outcome = target->append(std::as_bytes(std::span{chunk.bytes}));
                               if (!outcome) break;
                           }
                       } catch (std::exception const& e) {
                           outcome = util::Error{std::string{"blocking job failed: "} + e.what()};
                       }
                       // Never full: the pump has no more batches out than the queue holds.
                       (void)done.try_send(outcome);
                   });
        co_return written;
    };
    while (true) {
        auto event = co_await stream.recv();
        if (!event) {
            if (auto handed = co_await hand_over(); !handed) {
                (void)co_await settle_all();
                co_return handed;
            }
            co_return co_await settle_all();
        }
        if (auto const* failure = std::get_if<rpc::FailureInfo>(&*event)) {
            (void)co_await settle_all();
            co_return error_from_failure(*failure).context("path: " + util::display(target_path));
        }
        auto& chunk = std::get<rpc::Base64>(*event);
        batch_bytes += chunk.bytes.size();
        batch.push_back(std::move(chunk));
        if (batch_bytes >= kWriteBatchBytes) {
            if (auto handed = co_await hand_over(); !handed) {
                (void)co_await settle_all();
                co_return handed;
            }
        }
    }
}

template <class Target>
asio::awaitable<void> abort_target(Pool pool, std::shared_ptr<Target> target) {
    auto abort = [target] {
        target->abort();
        return util::Result<void>{};
    };
    (void)co_await job(pool, std::move(abort));
}

// Hands the outcome to "completion": a result as its one item, any other error as the stream's
// failure. The client may be gone; then there is no one to tell.
template <class T>
asio::awaitable<void> deliver(rpc::Sender<FsResult<T>> completion,
                              util::Result<FsResult<T>> outcome) {
    if (outcome) {
        (void)co_await completion.send(std::move(*outcome));
    } else {
        (void)co_await completion.fail(outcome.error());
    }
    completion.release();
}

asio::awaitable<util::Result<FsResult<rpc::Base64>>> write_contents(
    Pool pool, stdfs::path path, std::optional<rpc::Base64> expected_hash, fs::OpenMode mode,
    ChunkReceiver& stream) {
    std::optional<std::vector<std::uint8_t>> hash;
    if (expected_hash) hash.emplace(expected_hash->bytes.begin(), expected_hash->bytes.end());
    auto open = checked({path}, [path, hash = std::move(hash), mode] {
        return fs::WriteTarget::open(path, hash, mode);
    });
    auto opened = co_await job(pool, std::move(open));
    // While another writer holds the file's lock, the attempt is tried again on a timer, after a
    // pause that grows to kLongestLockPause: a waiting writer holds no thread, so writers queued
    // on one file cannot take the threads that the lock holder needs to finish.
    auto pause = kFirstLockPause;
    while (opened) {
        auto* busy = std::get_if<std::unique_ptr<fs::WriteTarget::Busy>>(&*opened);
        if (busy == nullptr) break;
        auto attempt = std::make_shared<std::unique_ptr<fs::WriteTarget::Busy>>(std::move(*busy));
        co_await util::sleep(pause);
        pause = std::min(pause * 2, kLongestLockPause);
        auto retry = [attempt] { return fs::WriteTarget::retry(std::move(*attempt)); };
        opened = co_await job(pool, std::move(retry));
    }
    if (!opened) co_return to_fs_result<rpc::Base64>(opened.error());
    if (auto* io = std::get_if<fs::IOError>(&*opened)) {
        co_return FsResult<rpc::Base64>::failure(std::move(*io));
    }
    auto target = std::make_shared<fs::WriteTarget>(std::move(std::get<fs::WriteTarget>(*opened)));
    auto pumped = co_await pump_chunks(pool, stream, target, target->target());
    if (!pumped) {
        co_await abort_target(pool, target);
        co_return to_fs_result<rpc::Base64>(pumped.error());
    }
    auto commit = [target] { return target->commit(); };
    auto digest = co_await job(pool, std::move(commit));
    co_return to_fs_result(to_base64(digest));
}

asio::awaitable<void> write_task(Pool pool, stdfs::path path,
                                 std::optional<rpc::Base64> expected_hash, fs::OpenMode mode,
                                 ChunkReceiver stream, ChunkSender completion) {
    auto outcome =
        co_await write_contents(pool, std::move(path), std::move(expected_hash), mode, stream);
    stream.close();
    co_await deliver(std::move(completion), std::move(outcome));
}

asio::awaitable<util::Result<FsResult<rpc::Unit>>> create_contents(
    Pool pool, stdfs::path path, std::optional<ChunkReceiver>& stream) {
    auto open = checked({path}, [path] { return fs::CreateTarget::open(path); });
    auto created = co_await job(pool, std::move(open));
    if (!created) co_return to_fs_result(util::Result<void>{created.error()});
    auto target = std::make_shared<fs::CreateTarget>(std::move(*created));
    if (stream) {
        auto pumped = co_await pump_chunks(pool, *stream, target, path);
        if (!pumped) {
            co_await abort_target(pool, target);
            co_return to_fs_result(std::move(pumped));
        }
    }
    auto commit = [target] { return target->commit(); };
    auto committed = co_await job(pool, std::move(commit));
    co_return to_fs_result(std::move(committed));
}

asio::awaitable<void> create_task(Pool pool, stdfs::path path, std::optional<ChunkReceiver> stream,
                                  rpc::Sender<FsResult<rpc::Unit>> completion) {
    auto outcome = co_await create_contents(pool, std::move(path), stream);
    stream.reset();
    co_await deliver(std::move(completion), std::move(outcome));
}

// ---------------------------------------------------------------------------------------------
// Cancellation of "copyDirectory"

// Waits until the awaiting call is given up, then ends `lifetime`. Also ends it when the wait is
// cancelled because the copy finished first, which changes nothing then.
asio::awaitable<void> end_when_given_up(util::Lifetime& lifetime) {
    auto [ec] = co_await lifetime.ref().async_wait(asio::as_tuple(asio::use_awaitable));
    static_cast<void>(ec);
    lifetime.terminate();
}

// Bytes read on one trip to the blocking pool by `read_in_steps`: between trips the call can be
// given up.
constexpr std::size_t kStepBytes = 1024 * 1024;

// Reads an open file to its end, or until `consume` has seen enough, in steps of at most
// kStepBytes on the blocking pool; `consume` runs there, on one thread at a time. A pipe or
// terminal is waited on by the readiness driver, before its first read (a FIFO reads as ended
// until its first writer comes) and whenever it has nothing to read, so it holds no pool thread
// however long it stays quiet. Giving up the call (a cancel, the end of the connection) ends the
// reading at its next step or wait, also for an endless device such as /dev/zero.
template <class Consume>
asio::awaitable<util::Result<void>> read_in_steps(Pool pool, util::UniqueFd file, std::size_t chunk,
                                                  Consume consume) {
    struct State {
        util::UniqueFd file;
        std::vector<std::byte> buffer;
        Consume consume;
    };
    auto state = std::make_shared<State>(
        State{std::move(file), std::vector<std::byte>(chunk), std::move(consume)});
    std::optional<asio::posix::stream_descriptor> input;
    if (reads_can_wait(state->file.get())) {
        auto waitable = co_await waitable_copy(state->file.get());
        if (!waitable) co_return waitable.error();
        input.emplace(std::move(*waitable));
        if (!co_await wait_for_input(*input)) co_return util::Error{"given up"};
    }
    while (true) {
        auto step = [state] {
            return fs::read_step(
                state->file.get(), state->buffer, kStepBytes,
                [&](std::span<std::byte const> piece) { return state->consume(piece); });
        };
        auto outcome = co_await job(pool, std::move(step));
        if (!outcome) co_return outcome.error();
        if (*outcome == fs::ReadStep::Done) co_return util::Result<void>{};
        if (*outcome == fs::ReadStep::Wait && input) {
            bool const ready = co_await wait_for_input(*input);
            if (!ready) co_return util::Error{"given up"};
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Methods. Each decodes its arguments (in the order of its parameters) and returns the pending
// call, which owns them; the log line is written when the call runs, after the paths were
// converted.

using Method = util::Result<rpc::PendingCall> (*)(SharedRef const&, rpc::Arguments&,
                                                  util::TaskGroup const&);

util::Result<rpc::PendingCall> get_greeting(SharedRef const& s, rpc::Arguments&,
                                            util::TaskGroup const&) {
    return rpc::PendingCall{[s]() -> asio::awaitable<VekGreeting> {
        logging::trace(kLogTarget, "FsApi#get_greeting");
        co_return VekGreeting{
            s->instance, host_name(), true, Os::Linux, {fs::Root{fs::Root::Unix{}}}};
    }};
}

util::Result<rpc::PendingCall> user_home(SharedRef const& s, rpc::Arguments&,
                                         util::TaskGroup const&) {
    return rpc::PendingCall{
        [s]() -> asio::awaitable<util::Result<std::optional<fs::ProtocolPath>>> {
            auto look_up = [] {
                return util::Result<std::optional<stdfs::path>>{home_directory()};
            };
            auto home = co_await job(s->pool, std::move(look_up));
            if (!home) co_return home.error();
            if (!*home) co_return std::optional<fs::ProtocolPath>{};
            auto path = fs::from_local_path(**home);
            if (!path) co_return path.error();
            co_return std::optional<fs::ProtocolPath>{std::move(*path)};
        }};
}

util::Result<rpc::PendingCall> list_directory_method(SharedRef const& s, rpc::Arguments& args,
                                                     util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, bool>(args, {"path", "withAttrs"});
    if (!a) return a.error();
    auto [path, with_attrs] = std::move(*a);
    return rpc::PendingCall{
        [s, path = std::move(path),
         with_attrs]() -> asio::awaitable<util::Result<FsResult<std::vector<fs::FileInfo>>>> {
            auto local = fs::to_local_path(path);
            logging::trace(kLogTarget, "FsApi#list_directory({})", Shown{local});
            auto work = checked(
                {local}, [local, with_attrs] { return fs::list_directory(local, with_attrs); });
            auto outcome = co_await job(s->pool, std::move(work));
            co_return to_fs_result(std::move(outcome));
        }};
}

util::Result<rpc::PendingCall> file_attributes_method(SharedRef const& s, rpc::Arguments& args,
                                                      util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, bool>(args, {"path", "followSymlinks"});
    if (!a) return a.error();
    auto [path, follow] = std::move(*a);
    return rpc::PendingCall{
        [s, path = std::move(path),
         follow]() -> asio::awaitable<util::Result<FsResult<fs::FileAttributes>>> {
            auto local = fs::to_local_path(path);
            logging::trace(kLogTarget, "FsApi#file_attributes({})", Shown{local});
            auto work =
                checked({local}, [local, follow] { return fs::file_attributes(local, follow); });
            auto outcome = co_await job(s->pool, std::move(work));
            co_return to_fs_result(std::move(outcome));
        }};
}

util::Result<rpc::PendingCall> canonicalize_method(SharedRef const& s, rpc::Arguments& args,
                                                   util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath>(args, {"path"});
    if (!a) return a.error();
    return rpc::PendingCall{[s, path = std::get<0>(std::move(*a))]()
                                -> asio::awaitable<util::Result<FsResult<fs::ProtocolPath>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#canonicalize({})", Shown{local});
        auto work = checked({local}, [local] { return fs::canonicalize(local); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> read_symlink_method(SharedRef const& s, rpc::Arguments& args,
                                                   util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath>(args, {"path"});
    if (!a) return a.error();
    return rpc::PendingCall{[s, path = std::get<0>(std::move(*a))]()
                                -> asio::awaitable<util::Result<FsResult<fs::ProtocolPath>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#read_symlink({})", Shown{local});
        auto work = checked({local}, [local] { return fs::read_symlink(local); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> same_file_method(SharedRef const& s, rpc::Arguments& args,
                                                util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, fs::ProtocolPath>(args, {"source", "target"});
    if (!a) return a.error();
    auto [source, target] = std::move(*a);
    return rpc::PendingCall{
        [s, source = std::move(source),
         target = std::move(target)]() -> asio::awaitable<util::Result<FsResult<bool>>> {
            auto from = fs::to_local_path(source);
            auto to = fs::to_local_path(target);
            auto work = checked({from, to}, [from, to] { return fs::same_file(from, to); });
            auto outcome = co_await job(s->pool, std::move(work));
            co_return to_fs_result(std::move(outcome));
        }};
}

util::Result<rpc::PendingCall> set_executable_method(SharedRef const& s, rpc::Arguments& args,
                                                     util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, bool>(args, {"path", "executable"});
    if (!a) return a.error();
    auto [path, executable] = std::move(*a);
    return rpc::PendingCall{[s, path = std::move(path),
                             executable]() -> asio::awaitable<util::Result<FsResult<rpc::Unit>>> {
        logging::trace(kLogTarget, "FsApi#set_executable {} {}", path, executable);
        auto local = fs::to_local_path(path);
        auto work =
            checked({local}, [local, executable] { return fs::set_executable(local, executable); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> read_file_method(SharedRef const& s, rpc::Arguments& args,
                                                util::TaskGroup const& tasks) {
    auto a = take_args<fs::ProtocolPath, ReadSender>(args, {"path", "byteStream"});
    if (!a) return a.error();
    auto [path, sender] = std::move(*a);
    return rpc::PendingCall{[s, tasks, path = std::move(path), sender = std::move(sender)]() mutable
                            -> asio::awaitable<util::Result<FsResult<rpc::Unit>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#read_file({})", Shown{local});
        auto open = checked({local}, [local] { return fs::open_for_reading(local); });
        auto file = co_await job(s->pool, std::move(open));
        if (!file) {
            sender.release();
            co_return to_fs_result(util::Result<void>{file.error()});
        }
        tasks.spawn(read_pump(s->pool, std::move(*file), std::move(sender)),
                    "FsApi#read_file pump");
        co_return FsResult<rpc::Unit>::success(rpc::Unit{});
    }};
}

util::Result<rpc::PendingCall> read_file_with_attributes_method(SharedRef const& s,
                                                                rpc::Arguments& args,
                                                                util::TaskGroup const& tasks) {
    auto a = take_args<fs::ProtocolPath, ReadSender>(args, {"path", "byteStream"});
    if (!a) return a.error();
    auto [path, sender] = std::move(*a);
    return rpc::PendingCall{[s, tasks, path = std::move(path), sender = std::move(sender)]() mutable
                            -> asio::awaitable<util::Result<FsResult<fs::FileAttributes>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#read_file_with_attributes({})", Shown{local});
        using Opened = std::pair<util::UniqueFd, fs::FileAttributes>;
        auto open = checked({local}, [local]() -> util::Result<Opened> {
            auto file = fs::open_for_reading(local);
            if (!file) return file.error();
            auto attributes = fs::attributes_of_open_file(file->get(), local);
            if (!attributes) return attributes.error();
            return Opened{std::move(*file), *attributes};
        });
        auto opened = co_await job(s->pool, std::move(open));
        if (!opened) {
            sender.release();
            co_return to_fs_result<fs::FileAttributes>(opened.error());
        }
        tasks.spawn(read_pump(s->pool, std::move(opened->first), std::move(sender)),
                    "FsApi#read_file_with_attributes pump");
        co_return FsResult<fs::FileAttributes>::success(opened->second);
    }};
}

util::Result<rpc::PendingCall> write_file_method(SharedRef const& s, rpc::Arguments& args,
                                                 util::TaskGroup const& tasks) {
    auto a = take_args<fs::ProtocolPath, ChunkReceiver, std::optional<rpc::Base64>, fs::OpenMode,
                       ChunkSender>(
        args, {"path", "byteStream", "expectedHash", "openMode", "completion"});
    if (!a) return a.error();
    auto [path, stream, hash, mode, completion] = std::move(*a);
    return rpc::PendingCall{
        [s, tasks, path = std::move(path), stream = std::move(stream), hash = std::move(hash), mode,
         completion = std::move(completion)]() mutable -> asio::awaitable<rpc::Unit> {
            auto local = fs::to_local_path(path);
            if (logging::enabled(logging::Level::Trace, kLogTarget)) {
                logging::trace(
                    kLogTarget, "FsApi#write_file {}, mode {}, expected hash: {}", Shown{local},
                    mode, hash ? "Some(" + rpc::debug_string(*hash) + ")" : std::string{"None"});
            }
            tasks.spawn(write_task(s->pool, std::move(local), std::move(hash), mode,
                                   std::move(stream), std::move(completion)),
                        "FsApi#write_file");
            co_return rpc::Unit{};
        }};
}

util::Result<rpc::PendingCall> create_file_method(SharedRef const& s, rpc::Arguments& args,
                                                  util::TaskGroup const& tasks) {
    auto a =
        take_args<fs::ProtocolPath, std::optional<ChunkReceiver>, rpc::Sender<FsResult<rpc::Unit>>>(
            args, {"path", "byteStream", "completion"});
    if (!a) return a.error();
    auto [path, stream, completion] = std::move(*a);
    return rpc::PendingCall{
        [s, tasks, path = std::move(path), stream = std::move(stream),
         completion = std::move(completion)]() mutable -> asio::awaitable<rpc::Unit> {
            auto local = fs::to_local_path(path);
            logging::trace(kLogTarget, "FsApi#create_file({})", Shown{local});
            tasks.spawn(
                create_task(s->pool, std::move(local), std::move(stream), std::move(completion)),
                "FsApi#create_file");
            co_return rpc::Unit{};
        }};
}

util::Result<rpc::PendingCall> file_hash_method(SharedRef const& s, rpc::Arguments& args,
                                                util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath>(args, {"path"});
    if (!a) return a.error();
    return rpc::PendingCall{[s, path = std::get<0>(std::move(*a))]()
                                -> asio::awaitable<util::Result<FsResult<rpc::Base64>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#file_hash({})", Shown{local});
        auto open = checked({local}, [local] { return fs::open_for_reading(local); });
        auto file = co_await job(s->pool, std::move(open));
        if (!file) co_return to_fs_result<rpc::Base64>(file.error());
        auto sha = std::make_shared<fs::Sha1>();
        auto consume = [sha](std::span<std::byte const> piece) {
            sha->update(piece);
            return false;
        };
        auto read = co_await read_in_steps(s->pool, std::move(*file), kChunkSize, consume);
        if (!read) {
            co_return to_fs_result<rpc::Base64>(
                read.error().context("path: " + util::display(local)));
        }
        co_return FsResult<rpc::Base64>::success(to_base64(sha->finish()));
    }};
}

util::Result<rpc::PendingCall> create_directory_all_method(SharedRef const& s, rpc::Arguments& args,
                                                           util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath>(args, {"path"});
    if (!a) return a.error();
    return rpc::PendingCall{[s, path = std::get<0>(std::move(
                                    *a))]() -> asio::awaitable<util::Result<FsResult<rpc::Unit>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#create_directory({})", Shown{local});
        auto work = checked({local}, [local] { return fs::create_directory_all(local); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> delete_method(SharedRef const& s, rpc::Arguments& args,
                                             util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, bool>(args, {"path", "recursive"});
    if (!a) return a.error();
    auto [path, recursive] = std::move(*a);
    return rpc::PendingCall{[s, path = std::move(path),
                             recursive]() -> asio::awaitable<util::Result<FsResult<rpc::Unit>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#delete({})", Shown{local});
        auto work =
            checked({local}, [local, recursive] { return fs::delete_path(local, recursive); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> move_file_method(SharedRef const& s, rpc::Arguments& args,
                                                util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, fs::ProtocolPath, fs::OpenMode>(
        args, {"source", "target", "openMode"});
    if (!a) return a.error();
    auto [source, target, mode] = std::move(*a);
    return rpc::PendingCall{[s, source = std::move(source), target = std::move(target),
                             mode]() -> asio::awaitable<util::Result<FsResult<rpc::Unit>>> {
        auto from = fs::to_local_path(source);
        auto to = fs::to_local_path(target);
        logging::trace(kLogTarget, "FsApi#move_file(source:{}, target: {}, open_mode: {})",
                       Shown{from}, Shown{to}, mode);
        auto work = checked({from, to}, [from, to, mode] { return fs::move_file(from, to, mode); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> copy_file_method(SharedRef const& s, rpc::Arguments& args,
                                                util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, fs::ProtocolPath, fs::OpenMode>(
        args, {"source", "target", "openMode"});
    if (!a) return a.error();
    auto [source, target, mode] = std::move(*a);
    return rpc::PendingCall{[s, source = std::move(source), target = std::move(target),
                             mode]() -> asio::awaitable<util::Result<FsResult<rpc::Unit>>> {
        auto from = fs::to_local_path(source);
        auto to = fs::to_local_path(target);
        logging::trace(kLogTarget, "FsApi#copy_file(source: {}, target: {}, open_mode: {})",
                       Shown{from}, Shown{to}, mode);
        auto work = checked({from, to}, [from, to, mode] { return fs::copy_file(from, to, mode); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> copy_directory_method(SharedRef const& s, rpc::Arguments& args,
                                                     util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, fs::ProtocolPath>(args, {"source", "target"});
    if (!a) return a.error();
    auto [source, target] = std::move(*a);
    return rpc::PendingCall{
        [s, source = std::move(source),
         target = std::move(target)]() -> asio::awaitable<util::Result<FsResult<rpc::Unit>>> {
            using namespace asio::experimental::awaitable_operators;
            auto from = fs::to_local_path(source);
            auto to = fs::to_local_path(target);
            logging::trace(kLogTarget, "FsApi#copy_directory(source [{}] target [{}])", Shown{from},
                           Shown{to});
            // The copy checks the lifetime before each entry; giving up the call ends it.
            util::Lifetime lifetime;
            auto copy = [&]() -> asio::awaitable<util::Result<void>> {
                auto work = checked({from, to}, [from, to, ref = lifetime.ref()] {
                    return fs::copy_dir(from, to, ref);
                });
                co_return co_await job(s->pool, std::move(work));
            };
            auto outcome = co_await (copy() || end_when_given_up(lifetime));
            if (outcome.index() != 0) co_return util::Error{"copy given up"};
            co_return to_fs_result(std::get<0>(std::move(outcome)));
        }};
}

util::Result<rpc::PendingCall> create_temp_dir(SharedRef const& s, rpc::Arguments&,
                                               util::TaskGroup const&) {
    return rpc::PendingCall{[s]() -> asio::awaitable<util::Result<fs::ProtocolPath>> {
        auto create = [dirs = s->temp_dirs] { return dirs->create(); };
        auto dir = co_await job(s->pool, std::move(create));
        if (!dir) co_return dir.error();
        co_return fs::from_local_path(*dir);
    }};
}

util::Result<rpc::PendingCall> detect_charset_method(SharedRef const& s, rpc::Arguments& args,
                                                     util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath>(args, {"path"});
    if (!a) return a.error();
    return rpc::PendingCall{[s, path = std::get<0>(std::move(*a))]()
                                -> asio::awaitable<util::Result<FsResult<fs::DetectedCharset>>> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#detectCharset({})", Shown{local});
        // Errors of opening and reading carry no context here.
        auto open = checked(
            {local}, [local] { return util::open_fd(local, O_RDONLY | O_NONBLOCK | O_NOCTTY); });
        auto file = co_await job(s->pool, std::move(open));
        if (!file) co_return to_fs_result<fs::DetectedCharset>(file.error());
        auto detector = std::make_shared<fs::CharsetDetector>("UTF-8");
        auto consume = [detector](std::span<std::byte const> piece) {
            return detector->feed(piece);
        };
        auto read = co_await read_in_steps(s->pool, std::move(*file), kCharsetChunk, consume);
        if (!read) co_return to_fs_result<fs::DetectedCharset>(read.error());
        co_return FsResult<fs::DetectedCharset>::success(std::move(*detector).finish());
    }};
}

struct MethodEntry {
    std::string_view name;
    Method method;
};

constexpr std::array<MethodEntry, 20> kMethods = {{
    {"getGreeting", &get_greeting},
    {"userHome", &user_home},
    {"listDirectory", &list_directory_method},
    {"fileAttributes", &file_attributes_method},
    {"canonicalize", &canonicalize_method},
    {"readSymlink", &read_symlink_method},
    {"sameFile", &same_file_method},
    {"setExecutable", &set_executable_method},
    {"readFile", &read_file_method},
    {"readFileWithAttributes", &read_file_with_attributes_method},
    {"writeFile", &write_file_method},
    {"createFile", &create_file_method},
    {"fileHash", &file_hash_method},
    {"createDirectoryAll", &create_directory_all_method},
    {"delete", &delete_method},
    {"moveFile", &move_file_method},
    {"copyFile", &copy_file_method},
    {"copyDirectory", &copy_directory_method},
    {"createTempDir", &create_temp_dir},
    {"detectCharset", &detect_charset_method},
}};

}  // namespace

FsApi::FsApi(util::Uid instance, std::shared_ptr<fs::TempDirs> temp_dirs, Pool blocking)
    : shared_(std::make_shared<Shared const>(
          Shared{std::move(instance), std::move(temp_dirs), std::move(blocking)})) {}

util::Result<rpc::PendingCall> FsApi::call(rpc::ServiceCall call) const {
    for (auto const& entry : kMethods) {
        if (entry.name == call.method) {
            rpc::Arguments args{call.args};
            return entry.method(shared_, args, call.tasks);
        }
    }
    return rpc::unknown_method(call);
}

}  // namespace apis
