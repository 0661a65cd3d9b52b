#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace watch {

/// What a subscription covers, in increasing order of coverage.
enum class WatchMode {
    One,        // the path itself
    Flat,       // the path and its direct children
    Recursive,  // the path and everything below it, directories created later included
};

/// "One", "Flat" or "Recursive".
[[nodiscard]] std::string_view debug_name(WatchMode mode) noexcept;

/// A change at a path: it was created or changed (Dirty), or it is gone (Deleted), as far as its
/// metadata could be read when the event was routed.
struct WatchEvent {
    enum class Kind { Dirty, Deleted };
    Kind kind = Kind::Dirty;
    std::filesystem::path path;

    friend bool operator==(WatchEvent const&, WatchEvent const&) = default;
};

/// `Dirty("/a/b")` or `Deleted("/a/b")`.
[[nodiscard]] std::string debug_string(WatchEvent const& event);

class EventQueue;
class Registry;

/// One subscriber's events. Events of one path that wait to be taken are folded into one (the
/// latest kind wins, in the place of the first); past kMaxWaitingEvents waiting paths, what comes
/// is dropped and one Dirty for the subscribed path follows what waits instead, as after an
/// overflow of the system's queue. Dropping the subscription ends its registrations and removes
/// the kernel watches that no other subscription needs.
class Subscription {
public:
    static constexpr std::size_t kMaxWaitingEvents = 10'000;

    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    /// The next event; nothing once the watcher has stopped. Cancellable. One waiter at a time.
    [[nodiscard]] boost::asio::awaitable<std::optional<WatchEvent>> next();

    /// The canonical form of the subscribed path when it existed at `watch`, else the path given.
    [[nodiscard]] std::filesystem::path const& path() const noexcept { return path_; }

private:
    friend class Watcher;
    friend class Registry;
    Subscription(std::shared_ptr<Registry> registry, std::uint32_t id,
                 std::shared_ptr<EventQueue> queue, std::filesystem::path path);

    std::shared_ptr<Registry> registry_;
    std::uint32_t id_ = 0;
    std::shared_ptr<EventQueue> queue_;
    std::filesystem::path path_;
};

/// The daemon's one owner of inotify: one non-blocking inotify instance, read on the readiness
/// driver of the executor given at creation, whose events go to every subscription that covers
/// them. Paths that do not exist yet are waited for through their nearest existing ancestor; a
/// subscribed path that is deleted or replaced is waited for again. Kernel watches are counted
/// per watch descriptor and removed when the last subscription that needs them ends.
///
/// Structural work (walking a directory tree to watch it, waiting paths, recovery after an
/// overflow) runs on the blocking pool, one job at a time, never on the worker, and never under
/// the registry's lock for longer than it takes to record a batch of watches.
class Watcher {
public:
    /// Opens the inotify instance, to be read on the readiness driver of `executor` by `run`;
    /// structural work goes to `pool`. Errors: the system's.
    [[nodiscard]] static util::Result<std::shared_ptr<Watcher>> create(
        boost::asio::any_io_executor executor, boost::asio::thread_pool::executor_type pool);

    ~Watcher();

    /// The event loop: reads the kernel's events and routes them until `stop`. Run it once, on
    /// the executor given at creation, and await it.
    [[nodiscard]] boost::asio::awaitable<void> run();
    Watcher(Watcher const&) = delete;
    Watcher& operator=(Watcher const&) = delete;

    /// Subscribes to `path` (absolute) in `mode`. Makes blocking file-system calls: call it on the
    /// blocking pool. Errors: "failed to canonicalize <path>", "failed to watch <path>" (caused
    /// by the system's error, "OS file watch limit reached." when the limit of watches is
    /// reached), "path has no parent", "Watcher is terminated".
    [[nodiscard]] util::Result<Subscription> watch(std::filesystem::path const& path,
                                                   WatchMode mode);

    /// Ends the watcher: every subscription's events end, and new watches fail. Idempotent.
    void stop();

    /// Kernel watches held now (for tests and measurements).
    [[nodiscard]] std::size_t kernel_watches() const;

private:
    explicit Watcher(std::shared_ptr<Registry> registry);
    std::shared_ptr<Registry> registry_;
};

}  // namespace watch
