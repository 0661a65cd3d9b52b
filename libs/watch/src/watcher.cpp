#include "watch/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "event_queue.hpp"
#include "logging/logging.hpp"
#include "util/debug_text.hpp"
#include "util/unique_fd.hpp"

namespace watch {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "watch::watcher";
// What every kernel watch asks for: changes, not accesses (opening, reading and closing a file
// yield nothing).
constexpr std::uint32_t kMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Directories a tree walk records under the registry's lock at a time.
constexpr std::size_t kWalkBatch = 256;

// True when `path` is `base` or lies below it (whole components).
bool within(std::string_view path, std::string_view base) {
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

std::string_view parent_of(std::string_view path) {
    auto const slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

bool exists(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "CREATE | ISDIR"
std::string mask_text(std::uint32_t mask) {
    static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
        {IN_ACCESS, "ACCESS"},
        {IN_MODIFY, "MODIFY"},
        {IN_ATTRIB, "ATTRIB"},
        {IN_CLOSE_WRITE, "CLOSE_WRITE"},
        {IN_CLOSE_NOWRITE, "CLOSE_NOWRITE"},
        {IN_OPEN, "OPEN"},
        {IN_MOVED_FROM, "MOVED_FROM"},
        {IN_MOVED_TO, "MOVED_TO"},
        {IN_CREATE, "CREATE"},
        {IN_DELETE, "DELETE"},
        {IN_DELETE_SELF, "DELETE_SELF"},
        {IN_MOVE_SELF, "MOVE_SELF"},
        {IN_UNMOUNT, "UNMOUNT"},
        {IN_Q_OVERFLOW, "Q_OVERFLOW"},
        {IN_IGNORED, "IGNORED"},
        {IN_ISDIR, "ISDIR"},
    };
    std::string out;
    for (auto const& [bit, name] : kNames) {
        if ((mask & bit) == 0) continue;
        if (!out.empty()) out += " | ";
        out += name;
    }
    return out;
}

// The inode at `path` now; 0 when there is none.
ino_t inode_of(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The path went between the look that found it and its watch.
bool vanished(util::Error const& error) {
    auto const code = error.innermost().os_code();
    return code == ENOENT || code == ENOTDIR;
}

util::Error watch_error(int error) {
    if (error == ENOSPC) return util::Error::io_kind(ENOSPC, "OS file watch limit reached.");
    return util::Error::from_os(error);
}

}  // namespace

std::string_view debug_name(WatchMode mode) noexcept {
    switch (mode) {
        case WatchMode::One:
            return "One";
        case WatchMode::Flat:
            return "Flat";
        case WatchMode::Recursive:
            break;
    }
    return "Recursive";
}

std::string debug_string(WatchEvent const& event) {
    std::string out = event.kind == WatchEvent::Kind::Dirty ? "Dirty(" : "Deleted(";
    util::append_debug_quoted(out, event.path.native());
    out += ')';
    return out;
}

// One subscription as the registry keeps it.
struct SubRecord {
    std::string path;  // canonical once active; as given while the path is missing
    WatchMode mode = WatchMode::Flat;
    std::shared_ptr<EventQueue> queue;
    std::unordered_set<int> wds;  // the kernel watches this subscription holds a count on
    bool active = false;          // its own watch is set up: events reach it
    bool waiting = false;         // its path is missing (or was replaced): follows an ancestor
    bool owes_deleted = false;    // its path went, and the subscriber has not been told so yet
    std::string ancestor;         // while waiting: the watched nearest existing ancestor
    int ancestor_wd = -1;
};

// A kernel watch: the path it was added for and how many subscriptions hold it.
struct WatchEntry {
    std::string path;
    ino_t inode = 0;  // of what was at `path` when it was watched; 0 when not known
    std::uint32_t refs = 0;
};

// The shared state of the watcher, its event loop and every subscription's clean-up. Everything
// below `mutex` is guarded by it.
class Registry : public std::enable_shared_from_this<Registry> {
public:
    Registry(util::UniqueFd fd, asio::any_io_executor executor,
             asio::thread_pool::executor_type pool)
        : reader_(executor, fd.release()), maintenance_(asio::make_strand(pool)) {}

    util::Result<Subscription> watch(stdfs::path const& path, WatchMode mode);
    void end(std::uint32_t id);
    void stop();
    std::size_t kernel_watches() {
        std::lock_guard lock{mutex_};
        return table_.size();
    }
    asio::awaitable<void> read_events();
    // Waits until every maintenance job the event loop scheduled has run and been destroyed, so
    // that none of them outlives the loop or holds the registry past its owner.
    asio::awaitable<void> settle();

private:
    // With the mutex held.
    void take(SubRecord& sub, int wd, std::string const& path, ino_t inode);
    void release(SubRecord& sub, int wd);
    void release_all(SubRecord& sub);
    void forget(int wd);
    void forget_below(std::string const& path);

    // Adds kernel watches for `root` and the directories below it, recording them for `id` in
    // batches; `found` collects what the walk met (for catch-up events). Error only for the root.
    util::Result<void> watch_tree(std::uint32_t id, std::string const& root, bool recursive,
                                  std::vector<std::string>* found);
    // Sets up the watch of an existing canonical path for subscription `id` and activates it;
    // with `announce`, a Dirty for the path goes to the subscriber first. False when the
    // subscriber is gone.
    util::Result<bool> activate(std::uint32_t id, std::string const& canonical, bool announce);
    // Follows a missing path of subscription `id` one step: its appearance, or a new ancestor.
    void recheck(std::uint32_t id);
    void catch_up(std::uint32_t id, std::string const& dir);
    void overflowed();
    void schedule(std::function<void()> job);

    void handle(inotify_event const& raw);
    void route(WatchEvent const& event);

    // The inotify instance; watches are added and removed through it from any thread, and only
    // the event loop waits on it.
    asio::posix::stream_descriptor reader_;
    asio::strand<asio::thread_pool::executor_type> maintenance_;

    std::mutex mutex_;
    bool terminated_ = false;
    std::unordered_map<int, WatchEntry> table_;
    std::map<std::uint32_t, SubRecord> subs_;
    std::uint32_t next_id_ = 0;
};

void Registry::take(SubRecord& sub, int wd, std::string const& path, ino_t inode) {
    auto [entry, added] = table_.try_emplace(wd);
    if (added || entry->second.path != path) {
        entry->second.path = path;
        entry->second.inode = inode;
    }
    if (sub.wds.insert(wd).second) ++entry->second.refs;
}

void Registry::release(SubRecord& sub, int wd) {
    if (sub.wds.erase(wd) == 0) return;
    auto const entry = table_.find(wd);
    if (entry == table_.end()) return;
    if (--entry->second.refs > 0) return;
    (void)::inotify_rm_watch(reader_.native_handle(), wd);
    table_.erase(entry);
}

void Registry::release_all(SubRecord& sub) {
    auto const wds = sub.wds;
    for (int wd : wds) release(sub, wd);
}

// The kernel dropped the watch (IN_IGNORED): nobody holds it any more.
void Registry::forget(int wd) {
    auto const entry = table_.find(wd);
    if (entry == table_.end()) return;
    for (auto& [id, sub] : subs_) sub.wds.erase(wd);
    table_.erase(entry);
}

// A directory moved away or deleted: the watches recorded below its old path no longer stand for
// those paths. The event may be older than a watch of what has taken the old one's place since
// (a directory deleted and made again, watched again by a waiting subscription before this event
// was read): a watch whose path still leads to the inode it was added for is kept.
void Registry::forget_below(std::string const& path) {
    std::vector<int> stale;
    for (auto const& [wd, entry] : table_) {
        if (!within(entry.path, path)) continue;
        struct stat st {};
        if (entry.inode != 0 && ::stat(entry.path.c_str(), &st) == 0 && st.st_ino == entry.inode) {
            continue;
        }
        stale.push_back(wd);
    }
    for (int wd : stale) {
        (void)::inotify_rm_watch(reader_.native_handle(), wd);
        forget(wd);
    }
}

void Registry::schedule(std::function<void()> job) {
    asio::post(maintenance_, [self = shared_from_this(), job = std::move(job)] {
        try {
            job();
        } catch (std::exception const& e) {
            logging::error(kLogTarget, "Watch error {}", e.what());
        }
    });
}

util::Result<void> Registry::watch_tree(std::uint32_t id, std::string const& root, bool recursive,
                                        std::vector<std::string>* found) {
    // Directories to watch, each with its inode as its parent's listing gave it (0 for the root,
    // looked up once watched).
    std::vector<std::pair<std::string, ino_t>> pending{{root, 0}};
    struct Added {
        int wd;
        std::string path;
        ino_t inode;
    };
    std::vector<Added> batch;
    auto flush = [&]() -> bool {
        std::lock_guard lock{mutex_};
        auto const sub = subs_.find(id);
        if (terminated_ || sub == subs_.end()) return false;
        for (auto const& added : batch) take(sub->second, added.wd, added.path, added.inode);
        batch.clear();
        return true;
    };
    while (!pending.empty()) {
        auto [dir, inode] = std::move(pending.back());
        pending.pop_back();
        int const wd = ::inotify_add_watch(reader_.native_handle(), dir.c_str(), kMask);
        if (wd < 0) {
            int const error = errno;
            // Below the root a directory that vanished or cannot be read is left out; running
            // out of watches is not.
            if (dir == root || error == ENOSPC) {
                (void)flush();
                return watch_error(error).context("failed to watch " + dir);
            }
            continue;
        }
        if (inode == 0) inode = inode_of(dir);
        batch.push_back({wd, dir, inode});
        if (batch.size() >= kWalkBatch && !flush()) return util::Error{"Watcher is terminated"};
        if (!recursive && found == nullptr) continue;
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        while (auto const* entry = ::readdir(listing)) {
            std::string_view const name{entry->d_name};
            if (name == "." || name == "..") continue;
            std::string child =
                dir == "/" ? "/" + std::string{name} : dir + "/" + std::string{name};
            bool is_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (found != nullptr) found->push_back(child);
            if (recursive && is_dir) pending.emplace_back(std::move(child), entry->d_ino);
        }
        ::closedir(listing);
    }
    if (!flush()) return util::Error{"Watcher is terminated"};
    return {};
}

util::Result<bool> Registry::activate(std::uint32_t id, std::string const& canonical,
                                      bool announce) {
    WatchMode mode;
    {
        std::lock_guard lock{mutex_};
        auto const sub = subs_.find(id);
        if (sub == subs_.end()) return false;
        mode = sub->second.mode;
    }
    auto const started = std::chrono::steady_clock::now();
    struct stat st {};
    bool const directory = ::stat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    auto watched = watch_tree(id, canonical, mode == WatchMode::Recursive && directory, nullptr);
    if (!watched) return watched.error();
    std::lock_guard lock{mutex_};
    auto const sub = subs_.find(id);
    if (sub == subs_.end()) return false;
    // Announced only now that its watch stands, and before any of its events can be routed: a
    // change the subscriber makes once it has the Dirty is reported.
    if (announce && !sub->second.queue->push(WatchEvent{WatchEvent::Kind::Dirty, canonical})) {
        return false;
    }
    sub->second.path = canonical;
    sub->second.owes_deleted = false;
    sub->second.active = true;
    sub->second.waiting = false;
    if (sub->second.ancestor_wd >= 0) release(sub->second, sub->second.ancestor_wd);
    sub->second.ancestor_wd = -1;
    auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    logging::trace(kLogTarget, "Watching [{}] in [{}] mode took {:.6f}s",
                   logging::outside(canonical), debug_name(mode), took.count());
    return true;
}

util::Result<Subscription> Registry::watch(stdfs::path const& path, WatchMode mode) {
    std::uint32_t id;
    auto queue = std::make_shared<EventQueue>(path, Subscription::kMaxWaitingEvents);
    {
        std::lock_guard lock{mutex_};
        if (terminated_) return util::Error{"Watcher is terminated"};
        id = next_id_++;
        // Not yet routed to: the record only collects the watches as they are added.
        SubRecord record;
        record.path = path.native();
        record.mode = mode;
        record.queue = queue;
        subs_.emplace(id, std::move(record));
    }
    auto fail = [&](util::Error error) -> util::Result<Subscription> {
        end(id);
        return error;
    };
    std::error_code ec;
    if (stdfs::exists(path, ec)) {
        auto const canonical = stdfs::canonical(path, ec);
        if (ec) {
            return fail(util::Error::from_os(ec.value())
                            .context("failed to canonicalize " + path.native()));
        }
        logging::trace(kLogTarget, "Watch [{}] [{}]", logging::outside(canonical.native()),
                       debug_name(mode));
        if (auto active = activate(id, canonical.native(), false); !active) {
            return fail(active.error());
        }
        return Subscription{shared_from_this(), id, queue, canonical};
    }
    logging::trace(kLogTarget, "Watch non-existing [{}]", logging::outside(path.native()));
    auto ancestor = path;
    while (!stdfs::exists(ancestor, ec)) {
        if (!ancestor.has_relative_path() || ancestor == ancestor.parent_path()) {
            return fail(util::Error{"path has no parent"});
        }
        ancestor = ancestor.parent_path();
    }
    {
        std::lock_guard lock{mutex_};
        auto const sub = subs_.find(id);
        if (sub != subs_.end()) sub->second.waiting = true;
    }
    recheck(id);
    return Subscription{shared_from_this(), id, queue, path};
}

// One step (or several) for a waiting subscription: a missing path that appeared gets its Dirty
// and its watch; otherwise the nearest existing ancestor is watched, and looked at again once
// watched, since the next component may have appeared meanwhile.
void Registry::recheck(std::uint32_t id) {
    while (true) {
        std::string path;
        std::string current;
        {
            std::lock_guard lock{mutex_};
            auto const sub = subs_.find(id);
            if (terminated_ || sub == subs_.end() || !sub->second.waiting) return;
            path = sub->second.path;
            current = sub->second.ancestor;
        }
        stdfs::path ancestor{path};
        std::error_code ec;
        while (!stdfs::exists(ancestor, ec)) {
            if (!ancestor.has_relative_path() || ancestor == ancestor.parent_path()) return;
            ancestor = ancestor.parent_path();
        }
        if (ancestor.native() == path) {
            auto const canonical = stdfs::canonical(ancestor, ec);
            if (ec) continue;  // gone again: wait for it through its ancestor
            logging::trace(kLogTarget, "Found out [{}] exists", logging::outside(path));
            auto active = activate(id, canonical.native(), true);
            if (!active && vanished(active.error())) continue;
            if (!active) {
                logging::error(kLogTarget, "Watch error {}", active.error().shown_report());
            }
            return;
        }
        {
            std::lock_guard lock{mutex_};
            auto const sub = subs_.find(id);
            if (sub != subs_.end() && sub->second.owes_deleted) {
                sub->second.owes_deleted = false;
                (void)sub->second.queue->push(WatchEvent{WatchEvent::Kind::Deleted, path});
            }
        }
        if (ancestor.native() == current) return;  // its events bring the next look
        logging::trace(kLogTarget, "Waiting for [{}], watch [{}] for now", logging::outside(path),
                       logging::outside(ancestor.native()));
        int const wd = ::inotify_add_watch(reader_.native_handle(), ancestor.c_str(), kMask);
        if (wd < 0) {
            logging::error(
                kLogTarget, "Watch error {}",
                watch_error(errno).context("failed to watch " + ancestor.native()).shown_report());
            return;
        }
        std::lock_guard lock{mutex_};
        auto const sub = subs_.find(id);
        if (terminated_ || sub == subs_.end()) {
            return;
        }
        take(sub->second, wd, ancestor.native(), inode_of(ancestor.native()));
        if (sub->second.ancestor_wd >= 0 && sub->second.ancestor_wd != wd) {
            release(sub->second, sub->second.ancestor_wd);
        }
        sub->second.ancestor = ancestor.native();
        sub->second.ancestor_wd = wd;
    }
}

// A directory appeared below a recursive subscription: its tree is watched, and what it already
// holds is reported, since it may have been made before the watch.
void Registry::catch_up(std::uint32_t id, std::string const& dir) {
    std::vector<std::string> found;
    if (!watch_tree(id, dir, true, &found)) return;  // gone again, or no watch left
    std::shared_ptr<EventQueue> queue;
    {
        std::lock_guard lock{mutex_};
        auto const sub = subs_.find(id);
        if (sub == subs_.end() || !sub->second.active) return;
        queue = sub->second.queue;
    }
    for (auto& path : found) {
        auto kind = exists(path) ? WatchEvent::Kind::Dirty : WatchEvent::Kind::Deleted;
        (void)queue->push(WatchEvent{kind, std::move(path)});
    }
}

void Registry::overflowed() {
    logging::error(kLogTarget, "Watch error {}",
                   "the system's event queue overflowed: events were lost");
    std::vector<std::uint32_t> recursive;
    std::vector<std::uint32_t> waiting;
    {
        std::lock_guard lock{mutex_};
        for (auto& [id, sub] : subs_) {
            if (sub.active) {
                (void)sub.queue->push(WatchEvent{WatchEvent::Kind::Dirty, sub.path});
                if (sub.mode == WatchMode::Recursive) recursive.push_back(id);
            } else if (sub.waiting) {
                waiting.push_back(id);
            }
        }
    }
    for (auto id : recursive) {
        schedule([this, id] {
            std::string root;
            {
                std::lock_guard lock{mutex_};
                auto const sub = subs_.find(id);
                if (sub == subs_.end()) return;
                root = sub->second.path;
            }
            (void)watch_tree(id, root, true, nullptr);
        });
    }
    for (auto id : waiting) schedule([this, id] { recheck(id); });
}

void Registry::route(WatchEvent const& event) {
    std::lock_guard lock{mutex_};
    if (terminated_) return;
    std::vector<SubRecord*> candidates;
    auto const& path = event.path.native();
    for (auto& [id, sub] : subs_) {
        if (!sub.active) continue;
        bool const covers = sub.mode == WatchMode::Recursive ? within(path, sub.path)
                            : sub.mode == WatchMode::Flat
                                ? path == sub.path || parent_of(path) == sub.path
                                : path == sub.path;
        if (covers) candidates.push_back(&sub);
    }
    logging::trace(kLogTarget, "Routing event {} to subscribers, {} candidates found",
                   logging::outside(debug_string(event)), candidates.size());
    for (auto* sub : candidates) {
        if (!sub->queue->push(event)) logging::trace(kLogTarget, "channel closed");
    }
}

void Registry::handle(inotify_event const& raw) {
    if (logging::enabled(logging::Level::Trace, kLogTarget)) {
        std::string name = raw.len > 0 ? "Some(" + util::debug_quoted(raw.name) + ")" : "None";
        logging::trace(kLogTarget,
                       "Received raw event Event {{ wd: {}, mask: {}, cookie: {}, name: {} }}",
                       raw.wd, mask_text(raw.mask), raw.cookie, logging::outside(name));
    }
    if ((raw.mask & IN_Q_OVERFLOW) != 0) {
        overflowed();
        return;
    }
    std::string path;
    {
        std::lock_guard lock{mutex_};
        auto const entry = table_.find(raw.wd);
        if (entry == table_.end()) return;  // a watch already let go
        path = entry->second.path;
        if (raw.len > 0) {
            if (path != "/") path += '/';
            path.append(raw.name);
        }
    }
    // Routed first, so that a subscription on a path that is now gone still hears of it.
    bool told_deleted = false;
    if ((raw.mask & IN_IGNORED) == 0) {
        auto const kind = exists(path) ? WatchEvent::Kind::Dirty : WatchEvent::Kind::Deleted;
        told_deleted = kind == WatchEvent::Kind::Deleted;
        route(WatchEvent{kind, path});
    }
    bool const self_gone = (raw.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    bool const dir_gone =
        (raw.mask & IN_ISDIR) != 0 && (raw.mask & (IN_MOVED_FROM | IN_DELETE)) != 0 && raw.len > 0;
    bool const dir_came =
        (raw.mask & IN_ISDIR) != 0 && (raw.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && raw.len > 0;
    std::lock_guard lock{mutex_};
    if (terminated_) return;
    if (self_gone) {
        if ((raw.mask & IN_IGNORED) != 0) {
            forget(raw.wd);
        } else {
            forget_below(path);
        }
    } else if (dir_gone) {
        forget_below(path);
    }
    for (auto& [id, sub] : subs_) {
        auto const sub_id = id;
        // A subscribed path that is gone or replaced is waited for again.
        if (sub.active && (self_gone || dir_gone) && within(sub.path, path)) {
            sub.active = false;
            sub.waiting = true;
            // Unless this event said so, a path found missing from now on is reported Deleted.
            sub.owes_deleted = !(told_deleted && sub.path == path);
            sub.ancestor.clear();
            release_all(sub);
            sub.ancestor_wd = -1;
            schedule([this, sub_id] { recheck(sub_id); });
        } else if (sub.waiting && (raw.wd == sub.ancestor_wd || within(sub.path, path))) {
            logging::trace(kLogTarget, "While waiting for [{}] got event {}",
                           logging::outside(sub.path), logging::outside(path));
            schedule([this, sub_id] { recheck(sub_id); });
        } else if (dir_came && sub.mode == WatchMode::Recursive && within(path, sub.path)) {
            schedule([this, sub_id, path] { catch_up(sub_id, path); });
        }
    }
}

asio::awaitable<void> Registry::read_events() {
    std::vector<char> buffer(64 * 1024);
    while (true) {
        auto [ec] = co_await reader_.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        while (true) {
            auto const n = ::read(reader_.native_handle(), buffer.data(), buffer.size());
            if (n <= 0) break;  // EAGAIN: all read
            for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
                auto const* raw = reinterpret_cast<inotify_event const*>(buffer.data() + at);
                handle(*raw);
                at += sizeof(inotify_event) + raw->len;
            }
        }
        std::lock_guard lock{mutex_};
        if (terminated_) {
            logging::trace(kLogTarget, "Break watcher event loop");
            co_return;
        }
    }
}

void Registry::end(std::uint32_t id) {
    std::lock_guard lock{mutex_};
    auto const sub = subs_.find(id);
    if (sub == subs_.end()) return;
    if (!terminated_) release_all(sub->second);
    subs_.erase(sub);
}

void Registry::stop() {
    std::lock_guard lock{mutex_};
    if (terminated_) return;
    terminated_ = true;
    for (auto& [id, sub] : subs_) sub.queue->close();
    boost::system::error_code ignored;
    reader_.cancel(ignored);
}

asio::awaitable<void> Registry::settle() {
    // The strand runs its jobs in order and destroys each before the next starts; only the event
    // loop schedules them, and it has ended.
    co_await asio::post(maintenance_, asio::use_awaitable);
}

Subscription::Subscription(std::shared_ptr<Registry> registry, std::uint32_t id,
                           std::shared_ptr<EventQueue> queue, stdfs::path path)
    : registry_(std::move(registry)), id_(id), queue_(std::move(queue)), path_(std::move(path)) {}

Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        if (registry_) registry_->end(id_);
        registry_ = std::move(other.registry_);
        id_ = other.id_;
        queue_ = std::move(other.queue_);
        path_ = std::move(other.path_);
    }
    return *this;
}

Subscription::~Subscription() {
    if (registry_) registry_->end(id_);
}

asio::awaitable<std::optional<WatchEvent>> Subscription::next() {
    co_return co_await EventQueue::next(queue_);
}

util::Result<std::shared_ptr<Watcher>> Watcher::create(asio::any_io_executor executor,
                                                       asio::thread_pool::executor_type pool) {
    int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return util::Error::from_os(errno);
    auto registry = std::make_shared<Registry>(util::UniqueFd{fd}, executor, pool);
    return std::shared_ptr<Watcher>(new Watcher{std::move(registry)});
}

Watcher::Watcher(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

Watcher::~Watcher() { stop(); }

asio::awaitable<void> Watcher::run() {
    co_await registry_->read_events();
    co_await registry_->settle();
}

util::Result<Subscription> Watcher::watch(stdfs::path const& path, WatchMode mode) {
    return registry_->watch(path, mode);
}

void Watcher::stop() { registry_->stop(); }

std::size_t Watcher::kernel_watches() const { return registry_->kernel_watches(); }

}  // namespace watch
