// The terminal variant of spawning. The daemon has many threads, so the forked child may only
// make system calls: anything that allocates or takes a lock could wait for ever on a lock that
// another thread held at the fork. Everything the child needs is made before the fork.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "child_ends.hpp"
#include "exec/process.hpp"
#include "logging/logging.hpp"

namespace exec {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kExecutorTarget = "exec::executor";
constexpr std::string_view kUnixTarget = "exec::unix";
// The search path execvp uses when the environment has none.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
constexpr int kLastErrno = 133;

// The message text of every errno value, made once in the parent: the child cannot format one.
std::array<std::string, kLastErrno + 1> const& error_texts() {
    static std::array<std::string, kLastErrno + 1> const texts = [] {
        std::array<std::string, kLastErrno + 1> out;
        for (int e = 0; e <= kLastErrno; ++e) out[e] = util::Error::from_os(e).message();
        return out;
    }();
    return texts;
}

// What the forked child does, all of it prepared.
struct ChildPlan {
    std::vector<std::string> argv_strings;
    std::vector<char*> argv;
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    std::vector<std::string> candidates;  // in execvp's order; relative ones after the chdir
    std::vector<std::string> sh_argv_strings;
    std::vector<char*> sh_argv;  // "/bin/sh", <candidate>, arguments...: for files execve refuses
    std::optional<std::string> dir;
    int dir_error = 0;  // a directory that cannot be used: this error, without a system call
    std::string dir_message;
    bool bad_name = false;  // a variable to set whose name setenv refuses (empty, or with "=")
    std::string exec_message;
    std::array<std::string, kLastErrno + 1> const* errors = nullptr;
};

// The value of PATH in NAME=value entries, or the default search path.
std::string search_path(std::vector<std::string> const& env) {
    for (auto const& entry : env) {
        if (entry.starts_with("PATH=")) return entry.substr(5);
    }
    return std::string{kDefaultSearchPath};
}

util::Result<ChildPlan> plan(Command const& command) {
    auto strings = child_strings(command);
    if (!strings) return strings.error();
    ChildPlan p;
    p.argv_strings = std::move(strings->argv);
    p.env_strings = std::move(strings->env);
    if (command.program.find('/') != std::string::npos) {
        p.candidates.push_back(command.program);
    } else {
        auto const path = search_path(p.env_strings);
        std::size_t start = 0;
        while (true) {
            auto const end = path.find(':', start);
            auto const dir = path.substr(start, end == std::string::npos ? end : end - start);
            p.candidates.push_back(dir.empty() ? command.program : dir + "/" + command.program);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    p.sh_argv_strings.push_back("/bin/sh");
    p.sh_argv_strings.push_back({});  // the candidate, set in the child
    for (auto const& argument : command.arguments) p.sh_argv_strings.push_back(argument);
    if (command.current_dir) {
        auto const& dir = command.current_dir->native();
        p.dir = dir;
        if (dir.size() >= PATH_MAX) p.dir_error = ENAMETOOLONG;
        if (has_nul(dir)) p.dir_error = EINVAL;
        p.dir_message = "Failed to change current dir to [" + dir + "]: ";
    }
    auto const* given = std::get_if<EnvironmentOption::Replace>(&command.env.kind);
    auto const* merged = std::get_if<EnvironmentOption::Merge>(&command.env.kind);
    auto const* variables = given != nullptr    ? &given->value
                            : merged != nullptr ? &merged->value
                                                : nullptr;
    if (variables != nullptr) {
        for (auto const& [name, value] : *variables) {
            if (name.empty() || name.find('=') != std::string::npos) p.bad_name = true;
        }
    }
    p.exec_message = "Failed to execute execvp for " + command.program + ": ";
    p.errors = &error_texts();
    p.argv = pointers(p.argv_strings);
    p.envp = pointers(p.env_strings);
    p.sh_argv = pointers(p.sh_argv_strings);
    return p;
}

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        auto const n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void fail_child(ChildPlan const& p, std::string const& message, int error) noexcept {
    write_all(2, message);
    write_all(2, error >= 0 && error <= kLastErrno ? (*p.errors)[error] : "unknown error");
    write_all(2, "\n");
    ::_exit(127);
}

// In the forked child: system calls only.
[[noreturn]] void run_child(ChildPlan& p) noexcept {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (p.dir) {
        if (p.dir_error != 0) fail_child(p, p.dir_message, p.dir_error);
        if (::chdir(p.dir->c_str()) != 0) fail_child(p, p.dir_message, errno);
    }
    if (p.bad_name) fail_child(p, "Error on unsetenv: ", EINVAL);
    int error = ENOENT;
    bool denied = false;
    for (auto& candidate : p.candidates) {
        ::execve(candidate.c_str(), p.argv.data(), p.envp.data());
        if (errno == ENOEXEC) {
            p.sh_argv[1] = candidate.data();
            ::execve("/bin/sh", p.sh_argv.data(), p.envp.data());
        }
        error = errno;
        if (error == EACCES) {
            denied = true;
            continue;
        }
        if (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
            error == ETIMEDOUT) {
            continue;
        }
        break;  // as execvp: any other error ends the search
    }
    fail_child(p, p.exec_message, denied ? EACCES : error);
}

}  // namespace

std::string debug_string(PtyOptions const& options) {
    return "PtyOptions { rows: " + std::to_string(options.rows) +
           ", cols: " + std::to_string(options.cols) +
           ", echo: " + (options.echo ? "true" : "false") + " }";
}

util::Result<void> PtyController::resize(std::uint16_t rows, std::uint16_t cols) const {
    winsize size{rows, cols, 0, 0};
    if (!master_->is_open()) return util::Error::from_os(EBADF);
    if (::ioctl(master_->native_handle(), TIOCSWINSZ, &size) != 0) {
        return util::Error::from_os(errno);
    }
    return {};
}

util::Result<ChildProcess> spawn_pty(asio::any_io_executor executor, Command const& command,
                                     PtyOptions const& options) {
    logging::trace(kExecutorTarget, "spawn_pty command={}, pty={}",
                   logging::outside(debug_string(command)), debug_string(options));
    auto prepared = plan(command);
    if (!prepared) return prepared.error();
    winsize size{options.rows, options.cols, 0, 0};
    int master_fd = -1;
    int slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) {
        return util::Error::from_os(errno);
    }
    util::UniqueFd master{master_fd};
    util::UniqueFd slave{slave_fd};
    // Neither end may reach a child that another spawn starts meanwhile.
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    if (!options.echo) {
        // Set on the new terminal before the child exists: nothing the child sets later is
        // undone, and a failure here starts nothing.
        termios attributes{};
        if (::tcgetattr(slave.get(), &attributes) != 0) return util::Error::from_os(errno);
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        if (::tcsetattr(slave.get(), TCSANOW, &attributes) != 0) {
            return util::Error::from_os(errno);
        }
    }
    pid_t const pid = ::fork();
    if (pid < 0) return util::Error::from_os(errno);
    if (pid == 0) {
        // A new session, the terminal as its controlling terminal and as 0, 1 and 2.
        int const tty = slave.get();
        if (::setsid() < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0 || ::dup2(tty, 0) < 0 ||
            ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) {
            ::_exit(127);
        }
        run_child(*prepared);
    }
    slave.reset();
    auto exited = watch_exit(executor, pid);
    if (!exited) return exited.error();
    logging::trace(kUnixTarget, "{} Forked successfully, child pid is {}",
                   logging::outside(command.program), pid);
    auto end = registered(executor, std::move(master));
    return ChildProcess{
        end, end, std::nullopt, PtyController{end}, ProcessHandle{pid, std::move(*exited)}, pid};
}

}  // namespace exec
