#include "contents.hpp"

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "blocking_job.hpp"
#include "byte_pumps.hpp"
#include "fs/write_target.hpp"
#include "util/task.hpp"

namespace apis {

namespace asio = boost::asio;
using Pool = BlockingPool;

namespace {

// Pauses between attempts of a writer to take a file's lock that another writer holds.
constexpr auto kFirstLockPause = std::chrono::milliseconds(2);
constexpr auto kLongestLockPause = std::chrono::milliseconds(100);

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
// Moves the chunks of `stream` into `target` until the stream ends (success) or fails (the
// client's failure, a closed route, a lost connection: an error with the context "path: " +
// target). Whatever ends the pump, every chunk handed over has been written by then, so the
// caller may abort.
template <class Target>
asio::awaitable<util::Result<void>> pump_into(Pool pool, ChunkReceiver& stream,
                                              std::shared_ptr<Target> target,
                                              std::filesystem::path const& target_path) {
    auto sink = blocking_sink(
        pool, [target](std::span<std::byte const> bytes) { return target->append(bytes); });
    auto end = co_await pump_in(stream, *sink);
    if (end.failure) {
        co_return error_from_failure(*end.failure).context("path: " + util::display(target_path));
    }
    co_return end.written;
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
    Pool pool, std::filesystem::path path, std::optional<rpc::Base64> expected_hash,
    fs::OpenMode mode, ChunkReceiver& stream) {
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
    auto pumped = co_await pump_into(pool, stream, target, target->target());
    if (!pumped) {
        co_await abort_target(pool, target);
        co_return to_fs_result<rpc::Base64>(pumped.error());
    }
    auto commit = [target] { return target->commit(); };
    auto digest = co_await job(pool, std::move(commit));
    co_return to_fs_result(to_base64(digest));
}

}  // namespace

asio::awaitable<void> write_file_task(BlockingPool pool, std::filesystem::path path,
                                      std::optional<rpc::Base64> expected_hash, fs::OpenMode mode,
                                      ChunkReceiver stream, ChunkSender completion) {
    auto outcome =
        co_await write_contents(pool, std::move(path), std::move(expected_hash), mode, stream);
    stream.close();
    co_await deliver(std::move(completion), std::move(outcome));
}

namespace {

asio::awaitable<util::Result<FsResult<rpc::Unit>>> create_contents(
    Pool pool, std::filesystem::path path, std::optional<ChunkReceiver>& stream) {
    auto open = checked({path}, [path] { return fs::CreateTarget::open(path); });
    auto created = co_await job(pool, std::move(open));
    if (!created) co_return to_fs_result(util::Result<void>{created.error()});
    auto target = std::make_shared<fs::CreateTarget>(std::move(*created));
    if (stream) {
        auto pumped = co_await pump_into(pool, *stream, target, path);
        if (!pumped) {
            co_await abort_target(pool, target);
            co_return to_fs_result(std::move(pumped));
        }
    }
    auto commit = [target] { return target->commit(); };
    auto committed = co_await job(pool, std::move(commit));
    co_return to_fs_result(std::move(committed));
}

}  // namespace

asio::awaitable<void> create_file_task(BlockingPool pool, std::filesystem::path path,
                                       std::optional<ChunkReceiver> stream,
                                       rpc::Sender<FsResult<rpc::Unit>> completion) {
    auto outcome = co_await create_contents(pool, std::move(path), stream);
    stream.reset();
    co_await deliver(std::move(completion), std::move(outcome));
}

namespace {

// Bytes read on one trip to the blocking pool by `read_in_steps`: between trips the call can be
// given up.
constexpr std::size_t kStepBytes = 1024 * 1024;

}  // namespace

asio::awaitable<util::Result<void>> read_in_steps(BlockingPool pool, util::UniqueFd file,
                                                  std::size_t chunk, Consume consume) {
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

asio::awaitable<void> read_file_pump(BlockingPool pool, util::UniqueFd file, ReadSender sender) {
    auto wrap = [](rpc::Base64Text chunk) {
        return FsResult<rpc::Base64Text>::success(std::move(chunk));
    };
    auto fail = [](ReadSender& out, util::Error const& error) -> asio::awaitable<void> {
        auto const code = error.os_code().value_or(EIO);
        auto item = FsResult<rpc::Base64Text>::failure(
            fs::IOError{fs::io_error_type(code), error.message(), std::nullopt});
        (void)co_await out.send(std::move(item));
    };
    (void)co_await pump_out(blocking_source(pool, std::move(file)), sender, wrap, fail);
}

}  // namespace apis
