// Streamed reads and writes of the file-system service through the daemon, and cancelling a
// directory copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs_support.hpp"
#include "support/process_figures.hpp"
#include "support/server_process.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace json = boost::json;
using e2e::os_error;
using e2e::path_json;

namespace {

// The hash the daemon reports for empty contents, as the Create-with-no-chunks write shows.
char const* const kEmptyHash = "2jmj7l5rSw0yVb/vlWAYkK/YBwk=";
char const* const kOldContents = "old contents\n";
// The hash of kOldContents, used as "expectedHash" and returned by "fileHash" for an untouched
// file.
char const* const kOldHash = "my0w6qTDStyS/jWQGi5b6NixWiM=";

// The shape of a method's successful result and of a completion item.
json::value success(json::value value) {
    return json::object{{"type", "success"}, {"value", std::move(value)}};
}
// The shape of a failed result, with an error type and message.
json::value failure(std::string_view type, std::string message) {
    return json::object{{"type", "failure"},
                        {"error", json::object{{"type", type}, {"message", std::move(message)}}}};
}

// The threads of process `pid`.
int thread_count(pid_t pid) { return static_cast<int>(e2e::status_field(pid, "Threads")); }

// Only the top level of `dir` is listed, with no recursion, to detect stray or leftover files.
std::set<std::string> names_in(fs::path const& dir) {
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator{dir}) names.insert(entry.path().filename());
    return names;
}

// Encodes each chunk as base64. An empty string stays an empty chunk, which some tests send on
// purpose.
std::vector<json::value> chunks_json(std::vector<std::string> const& chunks) {
    std::vector<json::value> items;
    for (auto const& chunk : chunks) items.emplace_back(e2e::base64(chunk));
    return items;
}

class FsApiStreams : public ::testing::Test {
protected:
    // Trace logging of the file service lets tests match its "FsApi#..." lines.
    void SetUp() override {
        server_ = e2e::ServerProcess::start({.log_level = "apis::fs_api=trace"});
        rpc_ = std::make_unique<e2e::RpcClient>(e2e::WsClient::connect(server_->port()));
    }

    // Returns the method's result, or its failure, as a value.
    json::value invoke(std::string const& method, json::object args) {
        return e2e::fs_result(*rpc_, method, std::move(args));
    }
    // Unique names s1, s2, ... for streams on this connection.
    std::string next_stream() { return "s" + std::to_string(++streams_); }

    // Starts "writeFile" of `path` fed by stream `stream`, its outcome on `completion`.
    void start_write(std::string const& stream, std::string const& completion, fs::path const& path,
                     std::string_view mode, json::value expected_hash = nullptr) {
        // "writeFile" answers with an empty object at once; its outcome comes later as an item on
        // `completion`.
        json::object args{{"path", path_json(path)},
                          {"byteStream", stream},
                          {"expectedHash", std::move(expected_hash)},
                          {"openMode", mode},
                          {"completion", completion}};
        EXPECT_EQ(invoke("writeFile", std::move(args)), json::object{});
    }
    // Writes `chunks` and returns what came on "completion".
    e2e::StreamContents write(fs::path const& path, std::vector<std::string> const& chunks,
                              std::string_view mode, json::value expected_hash = nullptr) {
        // The data stream and the completion stream each get their own name.
        auto const stream = next_stream();
        auto const done = next_stream();
        start_write(stream, done, path, mode, std::move(expected_hash));
        // The default feed ends the stream after the chunks, so the writer sees end of input and
        // reports on "done".
        rpc_->feed(stream, chunks_json(chunks));
        return rpc_->collect(done);
    }
    // Feeds 95 chunks and waits for the second grant of credit, which comes once the 91st chunk
    // left the stream's buffer: by then the writer has taken at least 89 chunks.
    void feed_until_taken(std::string const& stream) {
        // 95 chunks of 1 KiB each, left open with false so the writer is still mid-write when the
        // test acts.
        rpc_->feed(stream, chunks_json(std::vector<std::string>(95, std::string(1024, 'n'))),
                   false);
        ASSERT_TRUE(rpc_->wait_credit(stream, 101));
    }

    // Members are destroyed in reverse order, so the client and the daemon go before the temporary
    // directory is removed.
    test_support::TempDir dir_;
    std::unique_ptr<e2e::ServerProcess> server_;
    std::unique_ptr<e2e::RpcClient> rpc_;
    int streams_ = 0;
};

TEST_F(FsApiStreams, ReadFileSendsOneChunkPerRead) {
    std::string contents(20000, '\0');
    // Byte i is i×7 wrapped to a char, so the data is not text and holds NULs.
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
    auto const file = dir_ / "data";
    e2e::write_file(file, contents);

    // Each method writes to a stream named after itself.
    for (std::string method : {"readFile", "readFileWithAttributes"}) {
        SCOPED_TRACE(method);
        auto result = invoke(method, {{"path", path_json(file)}, {"byteStream", method}});
        EXPECT_EQ(result.at("type"), "success") << result;
        if (method == "readFileWithAttributes") {
            EXPECT_EQ(result.at("value").at("length"), 20000);
        } else {
            EXPECT_EQ(result.at("value"), json::object{});
        }
        auto end = rpc_->collect(method, 1);
        std::vector<std::size_t> sizes;
        std::string received;
        for (auto const& item : end.items) {
            auto chunk = e2e::chunk_of(item);
            sizes.push_back(chunk.size());
            received += chunk;
        }
        // 20000 bytes in reads of 8192 give 8192 + 8192 + 3616.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
        EXPECT_TRUE(received == contents);
        EXPECT_TRUE(end.closed && !end.failure);
    }
    EXPECT_TRUE(server_->wait_for_stdout("FsApi#read_file(" + file.string() + ")"));
    EXPECT_TRUE(server_->wait_for_stdout("FsApi#read_file_with_attributes(" + file.string() + ")"));
}

// A pipe is read chunk by chunk as the data comes, to its end.
TEST_F(FsApiStreams, ReadFileOfAPipeDeliversAllThatWasWritten) {
    auto const fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string contents(50000, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 13 + 1);
    // open(O_WRONLY) on a FIFO blocks until a reader opens it, so the writer starts only once the
    // daemon opens the pipe. Closing it gives the daemon end of input.
    std::thread writer{[&] {
        int const fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the daemon
        if (fd < 0) return;
        // Writes of 3000 bytes, the last 2000, so the daemon sees the data arrive in pieces.
        for (std::size_t at = 0; at < contents.size(); at += 3000) {
            auto const n = std::min<std::size_t>(3000, contents.size() - at);
            if (::write(fd, contents.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fd);
    }};
    EXPECT_EQ(invoke("readFile", {{"path", path_json(fifo)}, {"byteStream", "pipe"}}),
              success(json::object{}));
    // The stream is collected before joining, since the writer can block until the daemon reads.
    auto end = rpc_->collect("pipe");
    writer.join();
    std::string received;
    for (auto const& item : end.items) {
        auto chunk = e2e::chunk_of(item);
        // Each chunk holds at most one read of up to 8192 bytes, whatever the writer's piece
        // sizes.
        EXPECT_LE(chunk.size(), 8192u);
        received += chunk;
    }
    EXPECT_TRUE(received == contents) << received.size() << " bytes received";
    EXPECT_TRUE(end.closed && !end.failure);
}

TEST_F(FsApiStreams, ReadFileOfNothingADirectoryOrAMissingFile) {
    e2e::write_file(dir_ / "empty", "");
    struct Case {
        fs::path path;
        json::value result;
        std::vector<json::value> items;
    };
    // For an empty file the stream closes with no items. For a directory the call succeeds, and
    // its read error arrives as an item. For a missing file the call fails and the stream still
    // closes empty.
    Case const cases[] = {
        {dir_ / "empty", success(json::object{}), {}},
        // A directory opens; its first read fails.
        {dir_.path(), success(json::object{}), {failure("Other", os_error(EISDIR))}},
        {dir_ / "none",
         failure("FileNotFound", os_error(ENOENT) + ", path: " + (dir_ / "none").string()),
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const stream = next_stream();
        EXPECT_EQ(invoke("readFile", {{"path", path_json(c.path)}, {"byteStream", stream}}),
                  c.result);
        auto end = rpc_->collect(stream);
        EXPECT_EQ(end.items, c.items);
        // In every case errors come as items or results, never as a failed stream.
        EXPECT_TRUE(end.closed && !end.failure);
    }
}

TEST_F(FsApiStreams, WriteFileReplacesContentsWhenTheHashMatches) {
    auto const file = dir_ / "f";
    e2e::write_file(file, kOldContents);
    // The inode shows whether the file was written in place or replaced by a new one.
    auto const inode = e2e::status_of(file).st_ino;

    // The empty middle chunk adds nothing. The hash matches, and the result carries the new
    // contents' hash.
    auto end = write(file, {"first-", "", "second-"}, "Existing", kOldHash);
    EXPECT_EQ(end.items, std::vector<json::value>{success("93LfyylzkFnRAVQPrLd/TkBKgzE=")});
    EXPECT_TRUE(end.closed && !end.failure);
    EXPECT_EQ(e2e::read_file(file), "first-second-");
    EXPECT_EQ(e2e::status_of(file).st_ino, inode);
    // No temporary or backup file is left beside it.
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"f"});
    EXPECT_TRUE(server_->wait_for_stdout("FsApi#write_file " + file.string() +
                                         ", mode Existing, expected hash: Some(Base64(\"" +
                                         kOldHash + "\"))"));

    // A stale hash leaves the file alone and tells what is there now.
    end = write(file, {"lost"}, "Existing", kOldHash);
    json::value const mismatch =
        json::object{{"type", "failure"},
                     {"error", json::object{{"type", "FileHashMismatch"},
                                            {"message", "File changed on disk"},
                                            {"actualHash", "93LfyylzkFnRAVQPrLd/TkBKgzE="}}}};
    EXPECT_EQ(end.items, std::vector<json::value>{mismatch});
    EXPECT_EQ(e2e::read_file(file), "first-second-");

    // With an expected hash, a missing file is not created, even in "Create" mode.
    end = write(dir_ / "none", {"x"}, "Create", kEmptyHash);
    EXPECT_EQ(end.items, std::vector<json::value>{failure("FileNotFound", "file not found")});
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FsApiStreams, WriteFileOpenModesLinksAndEmptyStreams) {
    auto const file = dir_ / "f";
    e2e::write_file(file, kOldContents);
    fs::create_directory(dir_ / "links");
    // The link is relative: links/l points to ../f, the file `f`.
    fs::create_symlink("../f", dir_ / "links" / "l");

    auto end = write(dir_ / "links" / "l", {"written through the link"}, "Existing");
    EXPECT_EQ(end.items, std::vector<json::value>{success("/8ffT1cWNDYjd2nOUDq4BpJ8owc=")});
    EXPECT_EQ(e2e::read_file(file), "written through the link");
    // The file behind the link was written, and the link itself was kept.
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "l"));

    // "Create" on an existing file with no chunks leaves it empty.
    end = write(file, {}, "Create");
    EXPECT_EQ(end.items, std::vector<json::value>{success(kEmptyHash)});
    EXPECT_EQ(e2e::read_file(file), "");

    // "New" refuses an existing file; the error text repeats the OS message twice.
    end = write(file, {"x"}, "New");
    EXPECT_EQ(end.items, std::vector<json::value>{failure(
                             "FileAlreadyExists", os_error(EEXIST) + ", " + os_error(EEXIST))});
    // "Existing" refuses a missing file and creates nothing.
    end = write(dir_ / "none", {"x"}, "Existing");
    EXPECT_EQ(end.items, std::vector<json::value>{
                             failure("FileNotFound", os_error(ENOENT) + ", " + os_error(ENOENT))});
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    end = write(dir_ / "new", {"abc"}, "New");
    EXPECT_EQ(end.items, std::vector<json::value>{success("qZk+NkcGgWq6PiVxeFDCbJzQ2J0=")});
    EXPECT_EQ(e2e::read_file(dir_ / "new"), "abc");
}

TEST_F(FsApiStreams, ConcurrentWritersTakeTurnsOnTheLock) {
    // flocks_on reads /proc/locks, so the test cannot observe the lock without it.
    if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to watch the lock";
    auto const file = dir_ / "f";
    e2e::write_file(file, kOldContents);
    auto const inode = e2e::status_of(file).st_ino;

    start_write("a", "a-done", file, "Existing");
    // The first writer takes the lock before it reads any data.
    ASSERT_TRUE(e2e::eventually([&] { return e2e::flocks_on(inode).held == 1; }));
    start_write("b", "b-done", file, "Existing");
    // The second writer has the file open and waits for the lock.
    ASSERT_TRUE(e2e::eventually([&] { return e2e::descriptors_on(server_->pid(), inode) == 2; }));
    EXPECT_EQ(e2e::flocks_on(inode).held, 1);
    // A writer that waits for the lock grants no credit: its client's chunks would only pile up
    // in the daemon meanwhile.
    EXPECT_TRUE(rpc_->wait_credit("a", 100));
    // The waiting writer grants no credit within 300 ms.
    EXPECT_FALSE(rpc_->wait_credit("b", 1, 300ms));
    // The first writer ends; the second gets the lock, writes last, and replaces the contents.
    rpc_->feed("a", chunks_json({"from the first writer"}));
    // The second writer gets the lock once the first one is done, and its credit with it.
    rpc_->feed("b", chunks_json({"from the second writer"}));

    auto first = rpc_->collect("a-done");
    EXPECT_EQ(first.items, std::vector<json::value>{success("JQuYUTDk4PgXMGL5VMXIX1t619w=")});
    auto second = rpc_->collect("b-done");
    EXPECT_EQ(second.items, std::vector<json::value>{success("SS3OkMPr/otDzDOk68b5xuZJAW8=")});
    EXPECT_EQ(e2e::read_file(file), "from the second writer");
}

TEST_F(FsApiStreams, WritersWaitingForALockDoNotStarveTheOthers) {
    if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to watch the lock";
    auto const file = dir_ / "f";
    e2e::write_file(file, kOldContents);
    auto const inode = e2e::status_of(file).st_ino;

    start_write("a", "a-done", file, "Existing");
    ASSERT_TRUE(e2e::eventually([&] { return e2e::flocks_on(inode).held == 1; }));
    // The daemon's thread count is taken while one writer holds the lock.
    auto const threads_before = thread_count(server_->pid());
    // More waiting writers than the daemon has threads for blocking work.
    constexpr int kWaiting = 24;
    // 24 writers open the same file and wait for the lock.
    for (int i = 0; i < kWaiting; ++i) {
        start_write("w" + std::to_string(i), "w" + std::to_string(i) + "-done", file, "Existing");
    }
    // 24 waiting plus 1 holding make 25 descriptors on the inode.
    ASSERT_TRUE(e2e::eventually(
        [&] { return e2e::descriptors_on(server_->pid(), inode) == kWaiting + 1; }));
    // Waiting for a lock takes no thread: the daemon has as many as before.
    EXPECT_EQ(thread_count(server_->pid()), threads_before);
    rpc_->feed("a", chunks_json({"from the first writer"}));
    EXPECT_EQ(rpc_->collect("a-done").items,
              std::vector<json::value>{success("JQuYUTDk4PgXMGL5VMXIX1t619w=")});
    // Each waiting writer gets credit once it holds the lock, in whatever order the lock goes
    // round: the client feeds whichever one has it.
    std::vector<int> waiting(kWaiting);
    // Indices 0 to 23 of the writers not yet fed.
    std::iota(waiting.begin(), waiting.end(), 0);
    auto const fed_by = std::chrono::steady_clock::now() + 60s;
    // Round-robin checks: each writer is asked for credit for 20 ms and fed as soon as it has
    // some. Its lock then passes on, for up to 60 s in all.
    while (!waiting.empty() && std::chrono::steady_clock::now() < fed_by) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            auto const id = "w" + std::to_string(*it);
            if (rpc_->wait_credit(id, 1, 20ms)) {
                rpc_->feed(id, chunks_json({"x"}));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    ASSERT_TRUE(waiting.empty()) << waiting.size() << " writers never got credit";
    for (int i = 0; i < kWaiting; ++i) {
        SCOPED_TRACE(i);
        // Each writer reports exactly one outcome on its completion stream.
        EXPECT_EQ(rpc_->collect("w" + std::to_string(i) + "-done").items.size(), 1u);
    }
    // Every writer wrote "x", so the last one leaves "x" whatever the order.
    EXPECT_EQ(e2e::read_file(file), "x");
}

TEST_F(FsApiStreams, AFailedStreamLeavesTheFileAsItWas) {
    auto const file = dir_ / "f";
    e2e::write_file(file, kOldContents);
    auto const inode = e2e::status_of(file).st_ino;

    start_write("w", "done", file, "Existing", kOldHash);
    // The writer has taken data from the stream when it is closed with an error.
    feed_until_taken("w");
    rpc_->close_stream("w", "the client gave up");

    // The error comes as the completion stream's failure, with the client's reason under the path,
    // and no item.
    auto end = rpc_->collect("done");
    EXPECT_TRUE(end.items.empty());
    EXPECT_EQ(end.failure,
              (json::object{{"requestError", "path: " + file.string() +
                                                 "\n\nCaused by:\n    the client gave up"}}));
    // Contents, inode and directory listing all match the state before the write.
    EXPECT_EQ(e2e::read_file(file), kOldContents);
    EXPECT_EQ(e2e::status_of(file).st_ino, inode);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"f"});
}

TEST_F(FsApiStreams, ALostConnectionLeavesTheFileAsItWas) {
    if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the writer end";
    auto const file = dir_ / "f";
    e2e::write_file(file, kOldContents);
    auto const inode = e2e::status_of(file).st_ino;

    start_write("w", "done", file, "Existing");
    feed_until_taken("w");
    // The writer holds the lock mid-stream when the connection is dropped.
    ASSERT_EQ(e2e::flocks_on(inode).held, 1);
    // The connection drops without closing the stream.
    rpc_->ws().abort();
    // The writer lets go of the lock when it has given up.
    ASSERT_TRUE(e2e::eventually([&] { return e2e::flocks_on(inode).held == 0; }));
    EXPECT_EQ(e2e::read_file(file), kOldContents);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"f"});

    // The daemon serves on.
    e2e::RpcClient again{e2e::WsClient::connect(server_->port())};
    // A new connection works, and the file still has its old hash.
    EXPECT_EQ(e2e::fs_result(again, "fileHash", {{"path", path_json(file)}}), success(kOldHash));
}

TEST_F(FsApiStreams, CreateFileMakesANewFileOrNone) {
    // With no chunks, "byteStream" is null and no stream is fed. `fail` makes the feed end the
    // stream with that error.
    auto create = [&](fs::path const& path, std::optional<std::vector<std::string>> chunks,
                      std::optional<std::string> fail = std::nullopt) {
        auto const stream = next_stream();
        auto const done = next_stream();
        json::object args{{"path", path_json(path)},
                          {"byteStream", chunks ? json::value(stream) : json::value(nullptr)},
                          {"completion", done}};
        EXPECT_EQ(invoke("createFile", std::move(args)), json::object{});
        if (chunks) rpc_->feed(stream, chunks_json(*chunks), true, fail);
        return rpc_->collect(done);
    };

    // With no data stream, an empty file is made.
    auto end = create(dir_ / "empty", std::nullopt);
    EXPECT_EQ(end.items, std::vector<json::value>{success(json::object{})});
    EXPECT_EQ(e2e::read_file(dir_ / "empty"), "");
    EXPECT_TRUE(server_->wait_for_stdout("FsApi#create_file(" + (dir_ / "empty").string() + ")"));

    end = create(dir_ / "full", std::vector<std::string>{"ab", "c"});
    EXPECT_EQ(end.items, std::vector<json::value>{success(json::object{})});
    EXPECT_EQ(e2e::read_file(dir_ / "full"), "abc");

    // An existing file is refused and keeps its contents.
    end = create(dir_ / "full", std::vector<std::string>{"x"});
    EXPECT_EQ(end.items,
              std::vector<json::value>{failure(
                  "FileAlreadyExists", os_error(EEXIST) + ", path: " + (dir_ / "full").string())});
    EXPECT_EQ(e2e::read_file(dir_ / "full"), "abc");

    // The stream fails partway, so no file is left behind.
    end = create(dir_ / "partial", std::vector<std::string>{"some", "bytes"}, "broken");
    EXPECT_TRUE(end.items.empty());
    EXPECT_EQ(end.failure, (json::object{{"requestError", "path: " + (dir_ / "partial").string() +
                                                              "\n\nCaused by:\n    broken"}}));
    EXPECT_FALSE(fs::exists(dir_ / "partial"));
}

// The copy is held inside its first file by a fanotify gate; the call is cancelled meanwhile, and
// a later call on the same connection shows the cancellation was handled. Once let go, the copy
// stops before its next entry.
TEST_F(FsApiStreams, CancellingCopyDirectoryStopsItBeforeTheNextEntry) {
    auto const src = dir_ / "src";
    for (int i = 0; i < 8; ++i) fs::create_directories(src / ("d" + std::to_string(i)));
    // The copy takes entries from a stack: the directory listed last is copied first.
    std::string last;
    // The last name in directory order is the directory the copy takes first.
    for (auto const& entry : fs::directory_iterator{src}) last = entry.path().filename();
    for (auto const& entry : fs::directory_iterator{src}) {
        auto const name = entry.path().filename().string();
        // Only the first-copied directory holds the gate file; the others hold "f".
        e2e::write_file(entry.path() / (name == last ? "gate" : "f"), "data");
    }
    // Opening the gate file is held by the fanotify gate until release.
    e2e::OpenGate gate{src / last / "gate"};
    if (!gate.available()) GTEST_SKIP() << "fanotify is not available here";
    auto const dst = dir_ / "dst";

    // `call` rather than `invoke` returns a handle the test can cancel while the copy is held.
    auto const copy = rpc_->call(e2e::kFsApi, "copyDirectory",
                                 {{"source", path_json(src)}, {"target", path_json(dst)}});
    auto const opener = gate.wait_for_open();
    ASSERT_TRUE(opener);
    // The daemon itself is the process held at the gate.
    EXPECT_EQ(*opener, server_->pid());
    // Only the first directory exists in the target while the copy waits.
    EXPECT_EQ(names_in(dst), std::set<std::string>{last});

    // The cancel goes out while the copy is held. The next call's answer shows the daemon has
    // handled the cancel message.
    rpc_->cancel(copy);
    EXPECT_EQ(invoke("getGreeting", {}).at("vekId"), "e2e");
    gate.release();

    // Shutting down waits for the blocking pool, so the copy is over afterwards.
    server_->close_stdin();
    // Closing the daemon's input makes it shut down, and it must exit with 0.
    auto status = server_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe() << server_->stderr_text();
    // The held file finished copying, but no further entry was started.
    EXPECT_EQ(names_in(dst), std::set<std::string>{last});
    EXPECT_EQ(e2e::read_file(dst / last / "gate"), "data");
}

// No file name holds a NUL byte, and the C string of a path would end at the first one: such a
// path is refused before anything touches the file system, by every kind of method.
TEST_F(FsApiStreams, APathWithANulByteIsRefusedBeforeAnythingIsTouched) {
    auto const scratch = dir_ / "scratch";
    fs::create_directory(scratch);
    e2e::write_file(scratch / "kept", "kept");
    // `dir_` + the components given, with NULs kept as they are.
    auto nul_path = [&](std::vector<std::string> const& below) {
        // The path starts from `dir_`, and each given string is appended as one component, NULs
        // included.
        auto path = path_json(dir_.path());
        auto& components = path.at("components").as_array();
        for (auto const& name : below) components.emplace_back(name);
        return path;
    };
    // The error shows the path text with the NUL as it is, after `dir_`.
    auto refused = [&](std::string const& local) {
        return failure("Other", "file name contained an unexpected NUL byte, path: " +
                                    dir_.path().string() + "/" + local);
    };
    using namespace std::string_literals;
    // Joined, the components read "scratch\0/does-not-exist", which is the text each refusal
    // shows.
    auto const in_scratch = nul_path({"scratch\0"s, "does-not-exist"});
    auto const scratch_text = "scratch\0/does-not-exist"s;

    // Even a recursive delete is refused before it removes anything.
    EXPECT_EQ(invoke("delete", {{"path", in_scratch}, {"recursive", true}}), refused(scratch_text));
    EXPECT_EQ(
        invoke("fileAttributes", {{"path", nul_path({"scratch\0zzz"s})}, {"followSymlinks", true}}),
        refused("scratch\0zzz"s));
    EXPECT_EQ(invoke("createDirectoryAll", {{"path", in_scratch}}), refused(scratch_text));
    // The source is a real file, and the move is refused because of the target alone.
    EXPECT_EQ(invoke("moveFile", {{"source", path_json(scratch / "kept")},
                                  {"target", in_scratch},
                                  {"openMode", "Create"}}),
              refused(scratch_text));

    // The call itself fails, and its stream closes with no items.
    auto const read = next_stream();
    EXPECT_EQ(
        invoke("readFile", {{"path", nul_path({"scratch\0"s, "kept"})}, {"byteStream", read}}),
        refused("scratch\0/kept"s));
    auto const read_end = rpc_->collect(read);
    EXPECT_TRUE(read_end.closed && read_end.items.empty());

    auto const write_stream = next_stream();
    auto const done = next_stream();
    // "writeFile" accepts the call, and the refusal arrives on its completion stream.
    EXPECT_EQ(invoke("writeFile", {{"path", in_scratch},
                                   {"byteStream", write_stream},
                                   {"expectedHash", nullptr},
                                   {"openMode", "Create"},
                                   {"completion", done}}),
              json::object{});
    EXPECT_EQ(rpc_->collect(done).items, std::vector<json::value>{refused(scratch_text)});

    // Nothing was removed, moved or made.
    EXPECT_EQ(names_in(scratch), std::set<std::string>{"kept"});
    // `dir_` still holds only "scratch", and nothing was made beside it.
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"scratch"});
}

}  // namespace
