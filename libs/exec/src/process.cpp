/*
 * Starts programs with posix_spawnp wired to three fresh pipes, and watches each child's end
 * through a pidfd on the asio readiness driver. spawn checks every string first, then builds
 * pipes, spawn actions and signal attributes, and returns the parent's pipe ends with a
 * ProcessHandle. ProcessHandle reaps with non-blocking waitpid; wait and kill await the pidfd
 * becoming readable. When a handle is destroyed or overwritten while its child runs, abandon hands
 * the pidfd to the Reaper service of its execution context, which reaps the child later.
 */
#include "exec/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "child_ends.hpp"
#include "logging/logging.hpp"

// The current process's environment, copied by child_strings as the inherited list.
extern char** environ;

namespace exec {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "exec::executor";

// Owns the objects of one posix_spawn call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    // Construction and destruction are paired, so both objects are destroyed on every return from
    // spawn, failures included. Copying is deleted so they are never destroyed twice.
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;
};

struct Pipe {
    util::UniqueFd read;
    util::UniqueFd write;
};

util::Result<Pipe> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps every pipe end out of any exec'd child. The child's 0, 1 and 2 come from
    // dup2 file actions, and dup2 gives the new descriptor no close-on-exec flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::Error::from_os(errno);
    return Pipe{util::UniqueFd{fds[0]}, util::UniqueFd{fds[1]}};
}

using ExitWatch = std::unique_ptr<asio::posix::stream_descriptor>;

// Reaps the children whose handles were dropped before they ended: one wait on each child's pidfd
// on the readiness driver, and `waitpid` for that child once it has ended. Lives as long as its
// execution context; what it still awaits then is closed (the children are left to init).
class Reaper final : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;  // NOLINT: the service registry's key

    explicit Reaper(asio::execution_context& context) : service(context) {}

    // insert_or_assign replaces any watch already kept for this pid. Destroying the old descriptor
    // cancels its wait, so its handler sees operation_aborted and leaves the map alone. The lock
    // is not held in the handler's call, because async_wait never runs its handler inside the
    // initiating call.
    void adopt(pid_t pid, ExitWatch exited) {
        std::lock_guard const lock{mutex_};
        auto& watch = *orphans_.insert_or_assign(pid, std::move(exited)).first->second;
        arm(pid, watch);
    }

    std::size_t size() {
        std::lock_guard const lock{mutex_};
        return orphans_.size();
    }

private:
    void arm(pid_t pid, asio::posix::stream_descriptor& exited) {
        exited.async_wait(asio::posix::descriptor_base::wait_read,
                          [this, pid](boost::system::error_code ec) {
                              // Aborted waits come from a descriptor being destroyed; such a
                              // handler must not touch the map.
                              if (ec == asio::error::operation_aborted) return;
                              int status = 0;
                              // WNOHANG keeps the driver's thread from blocking. It returns 0
                              // while the child runs, the pid once reaped, and -1 on error.
                              pid_t const reaped = ::waitpid(pid, &status, WNOHANG);
                              std::lock_guard const lock{mutex_};
                              auto const found = orphans_.find(pid);
                              if (found == orphans_.end()) return;
                              // Only "still running, no wait error" re-arms. A reap, a failed
                              // waitpid or a wait error all erase the entry, which closes its
                              // pidfd.
                              if (reaped == 0 && !ec) {
                                  arm(pid, *found->second);  // not ended after all
                              } else {
                                  orphans_.erase(found);
                              }
                          });
    }

    void shutdown() override {
        std::lock_guard const lock{mutex_};
        orphans_.clear();
    }

    std::mutex mutex_;
    // Guarded by mutex_ because adopt runs on whatever thread drops a handle, while handlers run
    // on the context's threads.
    std::unordered_map<pid_t, ExitWatch> orphans_;
};

Reaper& reaper_of(asio::any_io_executor const& executor) {
    // use_service creates the Reaper on first use and then returns that same one, so every handle
    // on one execution context shares it.
    return asio::use_service<Reaper>(asio::query(executor, asio::execution::context));
}

}  // namespace

std::size_t abandoned_children(asio::any_io_executor const& executor) {
    // Counts children adopted and not yet reaped. It falls as the Reaper erases entries.
    return reaper_of(executor).size();
}

ChildEnd registered(asio::any_io_executor const& executor, util::UniqueFd fd) {
    // release moves ownership into the descriptor, so the UniqueFd no longer closes it. The
    // shared_ptr lets one descriptor fill several ChildProcess slots.
    auto end = std::make_shared<asio::posix::stream_descriptor>(executor, fd.release());
    // Non-blocking, so asio reads and writes never stall a driver thread.
    end->non_blocking(true);
    return end;
}

util::Result<asio::posix::stream_descriptor> watch_exit(asio::any_io_executor const& executor,
                                                        pid_t pid) {
    int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The child already exists with nothing to watch it. It is killed and reaped with a blocking
    // waitpid before the error is returned, so neither a running child nor a zombie is left.
    if (pidfd < 0) {
        int const error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return util::Error::from_os(error);
    }
    return asio::posix::stream_descriptor{executor, pidfd};
}

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// The pointers refer into the strings' buffers, so strings must outlive the result and not change.
// The final nullptr is the end marker execve expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// argv[0] is the program as given, and the environment is child_environment applied to this
// process's. Any NUL would cut a C string short, so the first string containing one ends the call
// with EINVAL.
util::Result<ChildStrings> child_strings(Command const& command) {
    if (has_nul(command.program)) {
        return util::Error::io_kind(EINVAL, "Program path string cannot contain 0 byte");
    }
    ChildStrings strings;
    strings.argv.push_back(command.program);
    for (auto const& argument : command.arguments) {
        if (has_nul(argument)) {
            return util::Error::io_kind(EINVAL, "Argument string cannot contain 0 byte");
        }
        strings.argv.push_back(argument);
    }
    std::vector<std::string> inherited;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        inherited.emplace_back(*entry);
    }
    strings.env = child_environment(command.env, inherited);
    for (auto const& entry : strings.env) {
        if (has_nul(entry)) return util::Error::io_kind(EINVAL, "Env string cannot contain 0 byte");
    }
    return strings;
}

ProcessHandle::ProcessHandle(pid_t pid, asio::posix::stream_descriptor exited)
    : pid_(pid), exited_(std::make_unique<asio::posix::stream_descriptor>(std::move(exited))) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        // The child this handle held is abandoned first, so it is not lost unreaped. The self
        // check keeps a handle from abandoning its own child.
        abandon();
        pid_ = other.pid_;
        exited_ = std::move(other.exited_);
        status_ = other.status_;
    }
    return *this;
}

ProcessHandle::~ProcessHandle() { abandon(); }

void ProcessHandle::abandon() noexcept {
    if (!exited_) return;  // moved from
    auto const reaped = try_reap();
    // An error from try_reap, such as a child already reaped elsewhere, also returns without
    // adopting.
    if (!reaped || *reaped) return;  // reaped now or before (or not ours to reap)
    auto executor = exited_->get_executor();
    reaper_of(executor).adopt(pid_, std::move(exited_));
}

// Once status_ is set, waitpid is never called again, since the pid may by then name another
// process. Example: exit(3) stores 3, while death by SIGKILL stores an empty inner optional.
util::Result<bool> ProcessHandle::try_reap() {
    if (status_) return true;
    int status = 0;
    pid_t const reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped < 0) return util::Error::from_os(errno);
    if (reaped == 0) return false;
    if (WIFEXITED(status)) {
        status_.emplace(WEXITSTATUS(status));
    } else {
        status_.emplace(std::nullopt);
    }
    return true;
}

asio::awaitable<util::Result<std::optional<int>>> ProcessHandle::wait() {
    while (true) {
        auto reaped = try_reap();
        if (!reaped) co_return reaped.error();
        // Checked before waiting, so an already ended child returns without touching the pidfd.
        if (*reaped) co_return *status_;
        // The pidfd becomes readable once the child has ended.
        auto [ec] = co_await exited_->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        // A wait error, such as a cancelled wait, ends the loop with that error.
        if (ec) co_return util::Error::from_code(ec);
    }
}

asio::awaitable<util::Result<void>> ProcessHandle::kill() {
    // No signal is sent once reaped, since the pid may be reused. ESRCH still proceeds to wait,
    // which reaps the child.
    if (!status_ && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
        co_return util::Error::from_os(errno);
    }
    auto ended = co_await wait();
    if (!ended) co_return ended.error();
    co_return util::Result<void>{};
}

// Sends SIGTERM only and does not wait; the child may ignore it.
util::Result<void> ProcessHandle::interrupt() {
    if (status_) return util::Error::from_os(ESRCH);  // the pid may belong to another process now
    if (::kill(pid_, SIGTERM) != 0) return util::Error::from_os(errno);
    return {};
}

util::Result<ChildProcess> spawn(asio::any_io_executor executor, Command const& command) {
    logging::trace(kLogTarget, "Spawn {}", logging::outside(debug_string(command)));
    auto const what = description(command);
    auto failed = [&](util::Error cause) { return cause.context("Failed to execute " + what); };
    // Checked before anything is made: nothing starts with a cut-off string.
    auto strings = child_strings(command);
    if (!strings) return failed(strings.error());
    // A NUL in the directory would cut its C string, just as in child_strings.
    if (command.current_dir && has_nul(command.current_dir->native())) {
        return failed(util::Error::io_kind(EINVAL, "file name contained an unexpected NUL byte"));
    }
    // Each failed pipe returns at once; pipes already made are closed by their UniqueFd members.
    auto in = make_pipe();
    if (!in) return failed(in.error());
    auto out = make_pipe();
    if (!out) return failed(out.error());
    auto err = make_pipe();
    if (!err) return failed(err.error());

    SpawnSetup setup;
    // Stdin reads from the first pipe, and stdout and stderr write to the other two.
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
    if (command.current_dir) {
        // The chdir happens in the child before exec, so a bad directory shows up as
        // posix_spawnp's error.
        posix_spawn_file_actions_addchdir_np(&setup.actions, command.current_dir->c_str());
    }
    // Only 0, 1 and 2 reach the program: not the listener, other clients' sockets, log files or
    // other children's pipes, whether or not they were made close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The child starts with no blocked signals and every signal at its default action, whatever
    // the daemon's threads have set.
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto argv = pointers(strings->argv);
    auto envp = pointers(strings->env);
    pid_t pid = -1;
    int const rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), envp.data());
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) return failed(util::Error::from_os(rc));
    // On failure watch_exit has already killed and reaped the child.
    auto exited = watch_exit(executor, pid);
    if (!exited) return failed(exited.error());
    logging::trace(kLogTarget, "Spawned pid {} for {}", pid, logging::outside(what));
    // The parent's copies of the child's ends are closed. Otherwise the parent still holding out
    // and err write ends would keep the stdout and stderr readers from ever seeing end of file.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    // The order is stdin writer, stdout reader, stderr reader, no terminal controller, handle and
    // pid.
    return ChildProcess{
        registered(executor, std::move(in->write)), registered(executor, std::move(out->read)),
        registered(executor, std::move(err->read)), std::nullopt,
        ProcessHandle{pid, std::move(*exited)},     pid};
}

}  // namespace exec
