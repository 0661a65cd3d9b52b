#include "watch/watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_queue.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/temp_dir.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Kind = watch::WatchEvent::Kind;

namespace {

watch::WatchEvent dirty(stdfs::path p) { return {Kind::Dirty, std::move(p)}; }
watch::WatchEvent deleted(stdfs::path p) { return {Kind::Deleted, std::move(p)}; }

// Everything a queue holds now.
std::vector<watch::WatchEvent> drain(std::shared_ptr<watch::EventQueue> const& queue) {
    queue->close();
    return test_support::run_coro([&]() -> asio::awaitable<std::vector<watch::WatchEvent>> {
        std::vector<watch::WatchEvent> out;
        while (auto event = co_await watch::EventQueue::next(queue)) out.push_back(*event);
        co_return out;
    });
}

TEST(EventQueue, FoldsEventsOfOnePathAndBoundsWhatWaits) {
    auto queue = std::make_shared<watch::EventQueue>("/w", 3);
    queue->push(dirty("/w/a"));
    queue->push(dirty("/w/b"));
    queue->push(deleted("/w/a"));  // a Deleted after a Dirty stays a Deleted, in a's place
    queue->push(dirty("/w/c"));
    queue->push(dirty("/w/d"));  // past the bound: dropped, one Dirty for the subscribed path
    queue->push(dirty("/w/e"));
    queue->push(dirty("/w/b"));  // still folds into what waits
    EXPECT_EQ(drain(queue), (std::vector<watch::WatchEvent>{deleted("/w/a"), dirty("/w/b"),
                                                            dirty("/w/c"), dirty("/w")}));
    EXPECT_FALSE(queue->push(dirty("/w/f")));  // closed
}

// Runs `body` with a watcher whose loop runs beside it; stops the watcher at the end.
void with_watcher(std::function<asio::awaitable<void>(watch::Watcher&)> const& body) {
    asio::thread_pool pool{2};
    test_support::run_coro([&]() -> asio::awaitable<void> {
        auto watcher =
            watch::Watcher::create(co_await asio::this_coro::executor, pool.get_executor());
        EXPECT_TRUE(watcher) << watcher.error().report();
        if (!watcher) co_return;
        auto test = [&]() -> asio::awaitable<void> {
            co_await body(**watcher);
            (*watcher)->stop();
        };
        co_await ((*watcher)->run() && test());
    });
    pool.join();
}

// The next event of `subscription` within 10 s.
asio::awaitable<std::optional<watch::WatchEvent>> next_event(watch::Subscription& subscription) {
    auto next = co_await (subscription.next() || util::sleep(10s));
    if (next.index() == 1) co_return std::nullopt;
    co_return std::get<0>(next);
}

void touch(stdfs::path const& path) { std::ofstream{path} << "x"; }

TEST(Watcher, KernelWatchesAreCountedAndRemovedWithTheLastSubscription) {
    test_support::TempDir dir;
    auto const root = stdfs::canonical(dir.path());
    stdfs::create_directories(root / "a" / "b");
    with_watcher([&](watch::Watcher& watcher) -> asio::awaitable<void> {
        {
            auto recursive = watcher.watch(root, watch::WatchMode::Recursive);
            auto flat = watcher.watch(root / "a" / "b", watch::WatchMode::Flat);
            EXPECT_TRUE(recursive && flat);
            if (!recursive || !flat) co_return;
            EXPECT_EQ(watcher.kernel_watches(), 3u);  // root, a, a/b: a/b's is shared
            touch(root / "a" / "b" / "f");
            // The recursive one sees a/b/f, and so does the flat one on a/b.
            auto const seen = co_await next_event(*recursive);
            EXPECT_EQ(seen, std::optional{dirty(root / "a" / "b" / "f")});
            EXPECT_EQ(co_await next_event(*flat), std::optional{dirty(root / "a" / "b" / "f")});
            { auto ended = std::move(*recursive); }
            EXPECT_EQ(watcher.kernel_watches(), 1u);  // a/b's, still needed by the flat one
        }
        EXPECT_EQ(watcher.kernel_watches(), 0u);
    });
}

TEST(Watcher, AReplacedFileIsWatchedAgain) {
    test_support::TempDir dir;
    auto const root = stdfs::canonical(dir.path());
    auto const file = root / "saved.txt";
    touch(file);
    with_watcher([&](watch::Watcher& watcher) -> asio::awaitable<void> {
        auto subscription = watcher.watch(file, watch::WatchMode::Flat);
        EXPECT_TRUE(subscription);
        if (!subscription) co_return;
        // Two atomic saves: a new file renamed over the watched one.
        for (int i = 0; i < 2; ++i) {
            touch(root / "saved.tmp");
            stdfs::rename(root / "saved.tmp", file);
            std::optional<watch::WatchEvent> event;
            // The old file's end may come first; the new file is reported Dirty.
            do {
                event = co_await next_event(*subscription);
            } while (event && !(event->kind == Kind::Dirty && event->path == file));
            EXPECT_TRUE(event) << "save " << i;
        }
    });
}

TEST(Watcher, AMissingPathIsFollowedDownUntilItExists) {
    test_support::TempDir dir;
    auto const root = stdfs::canonical(dir.path());
    auto const target = root / "a" / "b" / "c";
    with_watcher([&](watch::Watcher& watcher) -> asio::awaitable<void> {
        auto subscription = watcher.watch(target, watch::WatchMode::Flat);
        EXPECT_TRUE(subscription);
        if (!subscription) co_return;
        EXPECT_EQ(subscription->path(), target);
        stdfs::create_directories(root / "a" / "b");
        stdfs::create_directory(target);
        EXPECT_EQ(co_await next_event(*subscription), std::optional{dirty(target)});
        touch(target / "f");
        EXPECT_EQ(co_await next_event(*subscription), std::optional{dirty(target / "f")});
    });
}

// A watch made after the kernel queued an event about its path, for what replaced what the event
// was about, is left alone by that event.
TEST(Watcher, AnOldEventLeavesTheWatchOfWhatReplacedItsPathAlone) {
    test_support::TempDir dir;
    auto const root = stdfs::canonical(dir.path());
    stdfs::create_directory(root / "d");
    with_watcher([&](watch::Watcher& watcher) -> asio::awaitable<void> {
        // Before the body's first wait, so before the event loop reads anything: d is deleted and
        // made again, and a subscription waiting for d/x watches the new d.
        auto on_root = watcher.watch(root, watch::WatchMode::Flat);
        stdfs::remove(root / "d");
        stdfs::create_directory(root / "d");
        auto waiting = watcher.watch(root / "d" / "x", watch::WatchMode::Flat);
        EXPECT_TRUE(on_root && waiting);
        if (!on_root || !waiting) co_return;
        // The old d's events have been handled once the root's subscription has them.
        std::optional<watch::WatchEvent> event;
        do {
            event = co_await next_event(*on_root);
        } while (event && event->path != root / "d");
        EXPECT_TRUE(event);
        touch(root / "d" / "x");
        EXPECT_EQ(co_await next_event(*waiting), std::optional{dirty(root / "d" / "x")});
    });
}

TEST(Watcher, ErrorsAndStop) {
    with_watcher([&](watch::Watcher& watcher) -> asio::awaitable<void> {
        auto relative = watcher.watch("no/such/relative/path", watch::WatchMode::Flat);
        EXPECT_FALSE(relative);
        if (!relative) {
            EXPECT_EQ(relative.error().message(), "path has no parent");
        }
        EXPECT_EQ(watcher.kernel_watches(), 0u);
        watcher.stop();
        auto late = watcher.watch("/", watch::WatchMode::Flat);
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_EQ(late.error().message(), "Watcher is terminated");
        }
        co_return;
    });
}

}  // namespace
