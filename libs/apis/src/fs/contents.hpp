#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "fs/fs_ops.hpp"
#include "fs_support.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

// The tasks that move a file's contents to and from the client, and the stepwise reading of
// "fileHash" and "detectCharset".

namespace apis {

using BlockingPool = boost::asio::thread_pool::executor_type;

/// Sends the open file's contents on `sender` in chunks of 8192 bytes, as fast as the client's
/// credit allows. A read error is sent as a failure item carrying the error's own text; then the
/// stream ends. A client that has gone away ends the pump.
boost::asio::awaitable<void> read_file_pump(BlockingPool pool, util::UniqueFd file,
                                            ReadSender sender);

/// "writeFile": takes the file's lock (retried on a timer while another writer holds it), writes
/// the chunks of `stream` into a temporary file and commits it, then hands the new contents'
/// SHA-1 (or the IOError) to `completion`.
boost::asio::awaitable<void> write_file_task(BlockingPool pool, std::filesystem::path path,
                                             std::optional<rpc::Base64> expected_hash,
                                             fs::OpenMode mode, ChunkReceiver stream,
                                             ChunkSender completion);

/// "createFile": creates the file from the chunks of `stream` (none without a stream) and hands
/// the outcome to `completion`.
boost::asio::awaitable<void> create_file_task(BlockingPool pool, std::filesystem::path path,
                                              std::optional<ChunkReceiver> stream,
                                              rpc::Sender<FsResult<rpc::Unit>> completion);

/// Sees each piece read; true when it has seen enough. Runs on the blocking pool, on one thread
/// at a time.
using Consume = std::function<bool(std::span<std::byte const>)>;

/// Reads an open file to its end, or until `consume` has seen enough, in steps of at most 1 MiB on
/// the blocking pool, reading pieces of `chunk` bytes. A pipe or terminal is waited on by the
/// readiness driver, before its first read (a FIFO reads as ended until its first writer comes)
/// and whenever it has nothing to read, so it holds no pool thread however long it stays quiet.
/// Giving up the call (a cancel, the end of the connection) ends the reading at its next step or
/// wait, also for an endless device such as /dev/zero.
boost::asio::awaitable<util::Result<void>> read_in_steps(BlockingPool pool, util::UniqueFd file,
                                                         std::size_t chunk, Consume consume);

}  // namespace apis
