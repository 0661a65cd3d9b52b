/*
 * Serves the filesystem methods of one connection. `FsApi::call` finds the method by its exact
 * name in a fixed table. The method decodes its arguments with take_args and returns a pending
 * call that owns them. When the call runs, it converts protocol paths to local ones, runs the
 * blocking filesystem work on the pool through job (wrapped by checked with the paths involved),
 * and turns the outcome into an FsResult. The streaming methods (readFile, readFileWithAttributes,
 * writeFile, createFile) instead spawn a task in the connection's task group and answer at once,
 * leaving the data and the final outcome to the streams. All calls share one immutable Shared
 * through a shared_ptr.
 */
#include "apis/fs/fs_api.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "apis/fs/fs_codec.hpp"
#include "blocking_job.hpp"
#include "byte_pumps.hpp"
#include "contents.hpp"
#include "fs/fs_ops.hpp"
#include "fs/fs_util.hpp"
#include "fs/io_error.hpp"
#include "fs/protocol_path.hpp"
#include "fs/sha1.hpp"
#include "fs_support.hpp"
#include "host.hpp"
#include "logging/logging.hpp"
#include "rpc/channels.hpp"
#include "take_args.hpp"
#include "util/lifetime.hpp"
#include "util/task.hpp"
#include "util/task_group.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace apis {

// The state every call captures. It is created once as const, so concurrent calls only read it.
// Each pending call holds its own shared_ptr, so it stays alive as long as any call that captured
// it.
struct FsApi::Shared {
    // The identity sent back by getGreeting.
    util::Uid instance;
    // Used only by createTempDir, whose create() runs on the blocking pool.
    std::shared_ptr<fs::TempDirs> temp_dirs;
    // The executor of the blocking pool that every job in this file is posted to.
    asio::thread_pool::executor_type pool;
};

namespace {

constexpr std::string_view kLogTarget = kFsLogTarget;

// Bytes per read of charset detection, which mostly stops at the first decisive byte.
constexpr std::size_t kCharsetChunk = 64 * 1024;

using Pool = asio::thread_pool::executor_type;
using SharedRef = std::shared_ptr<FsApi::Shared const>;

// Waits until the awaiting call is given up, then ends `lifetime`. Also ends it when the wait is
// cancelled because the copy finished first, which changes nothing then.
asio::awaitable<void> end_when_given_up(util::Lifetime& lifetime) {
    // as_tuple makes the wait hand back its error code instead of throwing. Cancellation is the
    // expected way this wait ends.
    auto [ec] = co_await lifetime.ref().async_wait(asio::as_tuple(asio::use_awaitable));
    static_cast<void>(ec);
    // Ending the lifetime is what copy_dir polls before each entry. Reaching this line on either
    // path is harmless once the copy is already done.
    lifetime.terminate();
}

// ---------------------------------------------------------------------------------------------
// Methods. Each decodes its arguments (in the order of its parameters) and returns the pending
// call, which owns them; the log line is written when the call runs, after the paths were
// converted.

using Method = util::Result<rpc::PendingCall> (*)(SharedRef const&, rpc::Arguments&,
                                                  util::TaskGroup const&);

// Takes no arguments. The greeting always reports Linux and a single Unix root, with the host name
// looked up when the call runs.
util::Result<rpc::PendingCall> get_greeting(SharedRef const& s, rpc::Arguments&,
                                            util::TaskGroup const&) {
    return rpc::PendingCall{[s]() -> asio::awaitable<VekGreeting> {
        logging::trace(kLogTarget, "FsApi#get_greeting");
        co_return VekGreeting{
            s->instance, host_name(), true, Os::Linux, {fs::Root{fs::Root::Unix{}}}};
    }};
}

// The lookup runs on the pool because home_directory may block. A pool failure or a path that
// cannot be converted becomes an error of the call itself, not an FsResult.
util::Result<rpc::PendingCall> user_home(SharedRef const& s, rpc::Arguments&,
                                         util::TaskGroup const&) {
    return rpc::PendingCall{
        [s]() -> asio::awaitable<util::Result<std::optional<fs::ProtocolPath>>> {
            auto look_up = [] {
                return util::Result<std::optional<stdfs::path>>{home_directory()};
            };
            auto home = co_await job(s->pool, std::move(look_up));
            if (!home) co_return home.error();
            // A user without a home directory is a success carrying an empty optional.
            if (!*home) co_return std::optional<fs::ProtocolPath>{};
            auto path = fs::from_local_path(**home);
            if (!path) co_return path.error();
            co_return std::optional<fs::ProtocolPath>{std::move(*path)};
        }};
}

// Arguments are decoded in the order "path", "withAttrs". A missing or mistyped one fails here,
// before any pending call exists.
util::Result<rpc::PendingCall> list_directory_method(SharedRef const& s, rpc::Arguments& args,
                                                     util::TaskGroup const&) {
    auto a = take_args<fs::ProtocolPath, bool>(args, {"path", "withAttrs"});
    if (!a) return a.error();
    auto [path, with_attrs] = std::move(*a);
    return rpc::PendingCall{
        [s, path = std::move(path),
         with_attrs]() -> asio::awaitable<util::Result<FsResult<std::vector<fs::FileInfo>>>> {
            // The conversion happens inside the call, so the trace shows the local path actually
            // used.
            auto local = fs::to_local_path(path);
            logging::trace(kLogTarget, "FsApi#list_directory({})", Shown{local});
            auto work = checked(
                {local}, [local, with_attrs] { return fs::list_directory(local, with_attrs); });
            auto outcome = co_await job(s->pool, std::move(work));
            // to_fs_result turns a filesystem failure into the FsResult's failure item, so the
            // client sees it as a result, not as a failed call.
            co_return to_fs_result(std::move(outcome));
        }};
}

util::Result<rpc::PendingCall> file_attributes_method(SharedRef const& s, rpc::Arguments& args,
                                                      util::TaskGroup const&) {
    // "followSymlinks" selects whether attributes describe a link itself or what it points to.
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
        // Resolves the path on the pool. The result goes back through to_fs_result as a protocol
        // path.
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
    // Both paths are decoded before anything runs. This method writes no trace line.
    auto a = take_args<fs::ProtocolPath, fs::ProtocolPath>(args, {"source", "target"});
    if (!a) return a.error();
    auto [source, target] = std::move(*a);
    return rpc::PendingCall{
        [s, source = std::move(source),
         target = std::move(target)]() -> asio::awaitable<util::Result<FsResult<bool>>> {
            auto from = fs::to_local_path(source);
            auto to = fs::to_local_path(target);
            // Both paths are handed to checked, so either one can appear in the error.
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
        // Unlike the other methods, this one logs the protocol path, before conversion.
        logging::trace(kLogTarget, "FsApi#set_executable {} {}", path, executable);
        auto local = fs::to_local_path(path);
        auto work =
            checked({local}, [local, executable] { return fs::set_executable(local, executable); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

// Works in two phases. The file is opened on the pool and the call answers with Unit, then
// read_file_pump streams the contents on "byteStream" after the reply. An opening error is the
// call's FsResult and no pump starts.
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
            // No pump will own the sender on this path, so it is released here before the failure
            // is returned.
            sender.release();
            co_return to_fs_result(util::Result<void>{file.error()});
        }
        // The pump is a task of the connection, not of this call. Reading goes on after the call
        // has returned and stops at the latest when the connection ends.
        tasks.spawn(read_file_pump(s->pool, std::move(*file), std::move(sender)),
                    "FsApi#read_file pump");
        co_return FsResult<rpc::Unit>::success(rpc::Unit{});
    }};
}

// Opening and reading the attributes happen in one pool job on the same descriptor. The attributes
// therefore describe the file that is streamed, even if the path is replaced between the two
// steps.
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
            // Either failure ends the job. On that path the descriptor opened above is dropped, so
            // no half-opened file reaches the caller.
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
        // Only the descriptor moves into the pump. The attributes stay behind and become the
        // call's result on the next line.
        tasks.spawn(read_file_pump(s->pool, std::move(opened->first), std::move(sender)),
                    "FsApi#read_file_with_attributes pump");
        co_return FsResult<fs::FileAttributes>::success(opened->second);
    }};
}

// The call's own answer is always Unit, given once the task is spawned. The outcome comes later on
// "completion": the new SHA-1, or an IOError, or a stream failure. The lock retries, temporary
// file and commit all happen in write_file_task.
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
            // The check keeps the hash's debug string from being built when tracing is off.
            if (logging::enabled(logging::Level::Trace, kLogTarget)) {
                logging::trace(
                    kLogTarget, "FsApi#write_file {}, mode {}, expected hash: {}", Shown{local},
                    mode, hash ? "Some(" + rpc::debug_string(*hash) + ")" : std::string{"None"});
            }
            // local, hash, stream and completion are moved into the task. The task and its streams
            // outlive this call and end with the connection at the latest.
            tasks.spawn(write_file_task(s->pool, std::move(local), std::move(hash), mode,
                                        std::move(stream), std::move(completion)),
                        "FsApi#write_file");
            co_return rpc::Unit{};
        }};
}

util::Result<rpc::PendingCall> create_file_method(SharedRef const& s, rpc::Arguments& args,
                                                  util::TaskGroup const& tasks) {
    // "byteStream" is optional. Without it, create_file_task creates an empty file.
    auto a =
        take_args<fs::ProtocolPath, std::optional<ChunkReceiver>, rpc::Sender<FsResult<rpc::Unit>>>(
            args, {"path", "byteStream", "completion"});
    if (!a) return a.error();
    auto [path, stream, completion] = std::move(*a);
    return rpc::PendingCall{[s, tasks, path = std::move(path), stream = std::move(stream),
                             completion =
                                 std::move(completion)]() mutable -> asio::awaitable<rpc::Unit> {
        auto local = fs::to_local_path(path);
        logging::trace(kLogTarget, "FsApi#create_file({})", Shown{local});
        // As with writeFile, the call answers Unit and the outcome of the creation goes to
        // "completion".
        tasks.spawn(
            create_file_task(s->pool, std::move(local), std::move(stream), std::move(completion)),
            "FsApi#create_file");
        co_return rpc::Unit{};
    }};
}

// Hashes the whole file in steps through read_in_steps. A pipe or terminal therefore waits without
// holding a pool thread, and giving up the call stops the reading at its next step.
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
        // An opening error keeps only whatever context checked gives it. Reading errors get the
        // "path: " context below.
        if (!file) co_return to_fs_result<rpc::Base64>(file.error());
        // The hasher lives in a shared_ptr because the consume callback is copied into a
        // std::function that runs on the pool. The coroutine still reads the digest after the
        // reading ends.
        auto sha = std::make_shared<fs::Sha1>();
        auto consume = [sha](std::span<std::byte const> piece) {
            sha->update(piece);
            // Returning false means "not enough yet", so every byte up to the end of the file is
            // fed to the hash.
            return false;
        };
        auto read = co_await read_in_steps(s->pool, std::move(*file), kChunkSize, consume);
        if (!read) {
            co_return to_fs_result<rpc::Base64>(
                read.error().context("path: " + util::display(local)));
        }
        // finish() is called only after read_in_steps has returned, when no pool step touches the
        // hasher any more.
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
        // The trace says create_directory although the method is createDirectoryAll.
        logging::trace(kLogTarget, "FsApi#create_directory({})", Shown{local});
        auto work = checked({local}, [local] { return fs::create_directory_all(local); });
        auto outcome = co_await job(s->pool, std::move(work));
        co_return to_fs_result(std::move(outcome));
    }};
}

util::Result<rpc::PendingCall> delete_method(SharedRef const& s, rpc::Arguments& args,
                                             util::TaskGroup const&) {
    // "recursive" is handed straight to delete_path.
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
    // The open mode is passed through to fs::move_file unchanged.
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
    // Decoded in the same order as moveFile: "source", "target", "openMode".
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

// Copying a tree can take long. The copy is therefore raced against the call being given up, and
// the copy checks a lifetime before each entry.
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
            // The || operator waits for the first branch to finish and cancels the other. Its
            // result is a variant whose index names the winner: 0 for the copy, 1 for
            // end_when_given_up.
            auto outcome = co_await (copy() || end_when_given_up(lifetime));
            // Index 1 means the call was given up first. In that case the call fails with an error
            // rather than an FsResult.
            if (outcome.index() != 0) co_return util::Error{"copy given up"};
            co_return to_fs_result(std::get<0>(std::move(outcome)));
        }};
}

util::Result<rpc::PendingCall> create_temp_dir(SharedRef const& s, rpc::Arguments&,
                                               util::TaskGroup const&) {
    // Returns a bare protocol path, not an FsResult, so any failure is an error of the call.
    return rpc::PendingCall{[s]() -> asio::awaitable<util::Result<fs::ProtocolPath>> {
        // Only the shared_ptr to the temp dirs is captured, not the whole Shared.
        auto create = [dirs = s->temp_dirs] { return dirs->create(); };
        auto dir = co_await job(s->pool, std::move(create));
        if (!dir) co_return dir.error();
        co_return fs::from_local_path(*dir);
    }};
}

// Feeds the file to a charset detector in 64 KiB pieces. Reading stops as soon as the detector
// reports it has seen enough.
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
        // Starts the detector with "UTF-8". The detector is in a shared_ptr for the same reason as
        // the hasher of fileHash.
        auto detector = std::make_shared<fs::CharsetDetector>("UTF-8");
        auto consume = [detector](std::span<std::byte const> piece) {
            // feed() returning true ends read_in_steps early. For example, a decisive byte in the
            // first piece stops the reading after 64 KiB.
            return detector->feed(piece);
        };
        auto read = co_await read_in_steps(s->pool, std::move(*file), kCharsetChunk, consume);
        if (!read) co_return to_fs_result<fs::DetectedCharset>(read.error());
        // The detector is moved into finish(). It must not be fed again after this.
        co_return FsResult<fs::DetectedCharset>::success(std::move(*detector).finish());
    }};
}

// Pairs a protocol method name with the function that decodes its arguments and builds its call.
struct MethodEntry {
    std::string_view name;
    Method method;
};

// The array size must match the number of entries. Adding a method means raising it, and listing
// more entries than the size is a compile error. Lookup compares names exactly, so each name must
// be spelled as the client sends it.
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

// The Shared is built once here and only read afterwards.
FsApi::FsApi(util::Uid instance, std::shared_ptr<fs::TempDirs> temp_dirs, Pool blocking)
    : shared_(std::make_shared<Shared const>(
          Shared{std::move(instance), std::move(temp_dirs), std::move(blocking)})) {}

// Looks through the table in order and runs the first entry whose name matches. Each decoder sees
// only this call's arguments and scope, together with the connection's task group.
util::Result<rpc::PendingCall> FsApi::call(rpc::ServiceCall call) const {
    for (auto const& entry : kMethods) {
        if (entry.name == call.method) {
            // The argument reader is built only for the matched method.
            rpc::Arguments args{call.args, call.scope};
            return entry.method(shared_, args, call.tasks);
        }
    }
    // A name that is not in the table is answered by rpc::unknown_method. No decoder runs in that
    // case.
    return rpc::unknown_method(call);
}

}  // namespace apis
