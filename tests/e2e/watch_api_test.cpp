// File watching through the daemon: "watch" and "watchRecursively" and the events they stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs_support.hpp"
#include "support/process_figures.hpp"
#include "support/server_process.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace json = boost::json;
namespace stdfs = std::filesystem;

namespace {

constexpr char const* kService = "zelko.api.WatchApi";

void write(stdfs::path const& path, std::string const& text = "x") { std::ofstream{path} << text; }

json::object dirty(stdfs::path const& path, bool directory = false) {
    json::object event{{"type", "Dirty"}, {"path", e2e::path_json(path)}};
    if (directory) event["isDirectory"] = true;
    return event;
}
json::object deleted(stdfs::path const& path) {
    return {{"type", "Deleted"}, {"path", e2e::path_json(path)}};
}

// The kernel watches an inotify descriptor of `pid` holds (its "inotify wd:" lines in fdinfo).
std::size_t kernel_watches(pid_t pid) {
    std::size_t count = 0;
    auto const fds = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (auto const& entry : stdfs::directory_iterator{fds}) {
        std::ifstream in{entry.path()};
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("inotify wd:")) ++count;
        }
    }
    return count;
}

class WatchApi : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::canonical(dir_.path());
        server_ = e2e::ServerProcess::start({.log_level = "apis::watch_api=trace,watch=trace"});
        rpc_ = std::make_unique<e2e::RpcClient>(e2e::WsClient::connect(server_->port()));
    }

    void TearDown() override {
        if (HasFailure()) {
            auto const out = server_->stdout_text();
            std::cerr << server_->stderr_text()
                      << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
        }
    }

    // Subscribes to `path`; the stream's name.
    std::string watch(stdfs::path const& path, bool recursive = false) {
        auto const stream = "w" + std::to_string(++streams_);
        auto reply = rpc_->invoke(kService, recursive ? "watchRecursively" : "watch",
                                  {{"path", e2e::path_json(path)}, {"stream", stream}});
        EXPECT_FALSE(reply.failure) << reply.request_error();
        return stream;
    }

    // The events of `stream` up to `last`, taken one by one; false when `last` does not come.
    std::pair<std::vector<json::object>, bool> events_until(std::string const& stream,
                                                            json::object const& last) {
        std::vector<json::object> events;
        auto const one = [](e2e::StreamContents const& c) { return !c.items.empty(); };
        while (true) {
            auto contents = rpc_->collect_until(stream, one, 100, 5000ms);
            if (contents.items.empty()) return {events, false};
            events.push_back(contents.items.front().as_object());
            if (events.back() == last) return {events, true};
        }
    }

    // Appends to `file` until a Dirty for it arrives on `stream` (a path just made or replaced
    // is watched a moment later); false when none comes within 10 s.
    bool reported_after_writes(std::string const& stream, stdfs::path const& file) {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ofstream{file, std::ios::app} << "more";
            if (events_until(stream, dirty(file)).second) return true;
        }
        return false;
    }

    // True when the next event on `stream` is `event`.
    bool next_is(std::string const& stream, json::object const& event) {
        auto [events, found] = events_until(stream, event);
        return found && events.size() == 1;
    }

    test_support::TempDir dir_;
    stdfs::path root_;
    std::unique_ptr<e2e::ServerProcess> server_;
    std::unique_ptr<e2e::RpcClient> rpc_;
    int streams_ = 0;
};

TEST_F(WatchApi, FlatAndRecursiveSeeWhatTheyCover) {
    stdfs::create_directories(root_ / "sub");
    write(root_ / "readme");
    auto const flat = watch(root_);
    auto const recursive = watch(root_, true);
    write(root_ / "sub" / "deep.txt");  // two levels below: only the recursive one
    EXPECT_TRUE(events_until(recursive, dirty(root_ / "sub" / "deep.txt")).second);
    stdfs::create_directory(root_ / "newdir");
    EXPECT_TRUE(next_is(flat, dirty(root_ / "newdir", true)));
    EXPECT_TRUE(events_until(recursive, dirty(root_ / "newdir", true)).second);
    // Reading gives nothing: the next event is the marker's.
    { std::ifstream{root_ / "readme"}.get(); }
    write(root_ / "marker");
    EXPECT_TRUE(next_is(flat, dirty(root_ / "marker")));
    stdfs::rename(root_ / "marker", root_ / "renamed");
    auto [renamed, found] = events_until(flat, dirty(root_ / "renamed"));
    EXPECT_TRUE(found);
    EXPECT_NE(std::find(renamed.begin(), renamed.end(), deleted(root_ / "marker")), renamed.end());
    stdfs::remove(root_ / "renamed");
    EXPECT_TRUE(events_until(flat, deleted(root_ / "renamed")).second);
    EXPECT_TRUE(server_->wait_for_stdout("WatchApi#watch_recursively " + root_.string()));
}

TEST_F(WatchApi, TheDaemonsOwnLogFilesAreLeftOut) {
    auto const flat = watch(root_);
    for (auto const* name : {"zelko.json.log", "zelko3.json.log.gz", "zelko12.json.log.gz"}) {
        write(root_ / name);
    }
    write(root_ / "zelko.json.log.1");
    EXPECT_TRUE(next_is(flat, dirty(root_ / "zelko.json.log.1")));
}

TEST_F(WatchApi, AMissingPathGivesOneDirtyOnceItExistsThenItsEvents) {
    auto const target = root_ / "a" / "b" / "c";
    auto const stream = watch(target);
    stdfs::create_directories(root_ / "a" / "b");
    stdfs::create_directory(target);
    EXPECT_TRUE(next_is(stream, dirty(target, true)));
    write(target / "f");
    EXPECT_TRUE(next_is(stream, dirty(target / "f")));
}

TEST_F(WatchApi, NewAndMovedInDirectoriesOfARecursiveWatchAreWatched) {
    auto const stream = watch(root_ / "tree", true);  // made below, after the call
    stdfs::create_directory(root_ / "tree");
    EXPECT_TRUE(next_is(stream, dirty(root_ / "tree", true)));
    // mkdir -p x/y && touch x/y/f: f may be made before x/y is watched; it is reported all the
    // same.
    stdfs::create_directories(root_ / "tree" / "x" / "y");
    write(root_ / "tree" / "x" / "y" / "f");
    EXPECT_TRUE(events_until(stream, dirty(root_ / "tree" / "x" / "y" / "f")).second);
    // A directory moved in from outside is watched too.
    stdfs::create_directories(root_ / "outside" / "inner");
    stdfs::rename(root_ / "outside", root_ / "tree" / "moved");
    EXPECT_TRUE(events_until(stream, dirty(root_ / "tree" / "moved", true)).second);
    // The move's catch-up may still be under way: write until a change below it is reported.
    EXPECT_TRUE(reported_after_writes(stream, root_ / "tree" / "moved" / "inner" / "g"));
}

TEST_F(WatchApi, ClosingTheStreamEndsTheSubscriptionAndItsKernelWatches) {
    stdfs::create_directories(root_ / "d1" / "d2");
    auto const before = kernel_watches(server_->pid());
    auto const stream = watch(root_, true);
    EXPECT_EQ(kernel_watches(server_->pid()), before + 3);
    rpc_->close_stream(stream);
    EXPECT_TRUE(server_->wait_for_stdout("[WatchApi#watch " + root_.string() +
                                         "] stream is closed by the client, cancelling "
                                         "subscription"));
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (kernel_watches(server_->pid()) != before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(kernel_watches(server_->pid()), before);
}

TEST_F(WatchApi, ReplacedPathsAreWatchedAgain) {
    // Two atomic saves over a watched file: each is reported.
    auto const file = root_ / "saved.txt";
    write(file);
    auto const on_file = watch(file);
    for (int i = 0; i < 2; ++i) {
        write(root_ / "saved.tmp", std::to_string(i));
        stdfs::rename(root_ / "saved.tmp", file);
        EXPECT_TRUE(events_until(on_file, dirty(file)).second) << "save " << i;
        // Once re-watched, a write to the new file is reported.
        EXPECT_TRUE(reported_after_writes(on_file, file));
    }
    // Deleting the watched file itself is reported to its subscription.
    stdfs::remove(file);
    EXPECT_TRUE(events_until(on_file, deleted(file)).second);
    // A watched directory deleted and made again.
    stdfs::create_directory(root_ / "again");
    auto const on_dir = watch(root_ / "again");
    stdfs::remove(root_ / "again");
    stdfs::create_directory(root_ / "again");
    EXPECT_TRUE(events_until(on_dir, dirty(root_ / "again", true)).second);
    // That Dirty may be the old directory's last event: write until the new one is watched.
    EXPECT_TRUE(reported_after_writes(on_dir, root_ / "again" / "inside"));
}

TEST_F(WatchApi, AnOverflowGivesEverySubscriberADirtyForItsPath) {
    std::ifstream limit{"/proc/sys/fs/inotify/max_queued_events"};
    std::size_t max_queued = 0;
    limit >> max_queued;
    if (max_queued == 0 || max_queued > 200'000) GTEST_SKIP() << "queue limit " << max_queued;
    stdfs::create_directory(root_ / "busy");
    auto const on_root = watch(root_);
    auto const on_busy = watch(root_ / "busy", true);
    server_->send_signal(SIGSTOP);
    ASSERT_TRUE(e2e::wait_for_state(server_->pid(), 'T'));
    // Events of different files: the kernel merges only repeats of the last queued event.
    for (std::size_t i = 0; i < max_queued + 1000; ++i) {
        std::ofstream{root_ / "busy" / ("f" + std::to_string(i))};
    }
    server_->send_signal(SIGCONT);
    EXPECT_TRUE(events_until(on_root, dirty(root_, true)).second);
    EXPECT_TRUE(events_until(on_busy, dirty(root_ / "busy", true)).second);
    EXPECT_TRUE(server_->wait_for_stdout("Watch error "));
}

}  // namespace
