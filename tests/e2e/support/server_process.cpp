/*
 * Starts the server binary as a child process and observes it from a test. spawn builds argv and
 * the environment before fork, puts pipes on the child's three standard streams, and hands the
 * stdout and stderr read ends to reader threads that append to mutex-guarded buffers and notify
 * waiters; start adds a free port and waits until the child listens. Liveness and state come from
 * polling waitpid and reading Linux /proc files. exit_status_ is set once the child is reaped, and
 * wait_exit and the destructor join the readers so the buffers are complete.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/process_figures.hpp"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
// Sleep between polls of waitpid and /proc in wait_listening and wait_exit.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

[[noreturn]] void throw_errno(char const* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The child's environment: the test's own, without VEKHOST_LOG, with the options applied.
std::vector<std::string> child_environment(ServerOptions const& options) {
    // Keyed by name, so later assignments replace earlier ones and the result comes out sorted; a
    // nullopt value marks a variable to drop.
    std::map<std::string, std::optional<std::string>> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view const text{*entry};
        auto const eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string{text.substr(0, eq)}] = std::string{text.substr(eq + 1)};
    }
    // Always overwritten, so an inherited VEKHOST_LOG never reaches the child; entries in
    // options.env come after and win over it.
    env["VEKHOST_LOG"] = options.log_level;
    for (auto const& [name, value] : options.env) env[name] = value;
    std::vector<std::string> out;
    for (auto const& [name, value] : env) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// Pointers into `strings`, ending in the null entry execve expects; `strings` must outlive the
// result and must not be resized.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Looks for a row whose local address ends with the port as four hex digits and whose state field
// is 0A; e.g. port 8080 gives ":1F90". This table lists IPv4 sockets only.
bool listening_on(std::uint16_t port) {
    std::ifstream table{"/proc/net/tcp"};
    std::string line;
    std::getline(table, line);  // header
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(wanted)) return true;
    }
    return false;
}

}  // namespace

std::string ExitStatus::describe() const {
    return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
}

// Port 0 in the zeroed address lets the kernel pick a free port, read back by getsockname; once
// the socket closes, another process may take it before the server binds.
std::uint16_t pick_free_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw_errno("bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::filesystem::path ServerProcess::binary() { return VEKHOST_SERVER_BINARY; }

std::unique_ptr<ServerProcess> ServerProcess::spawn(ServerOptions options) {
    std::unique_ptr<ServerProcess> process{new ServerProcess};
    std::vector<std::string> argv_strings{options.binary.value_or(binary()).string()};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    // Everything the child uses is built before fork, since only async-signal-safe calls may run
    // between fork and exec.
    auto env_strings = child_environment(options);
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);

    // dup2 copies in the child do not carry O_CLOEXEC, so descriptors 0, 1 and 2 survive execve
    // while the originals close.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    if (options.stdout_pipe_size && ::fcntl(out[0], F_SETPIPE_SZ, *options.stdout_pipe_size) < 0) {
        throw_errno("F_SETPIPE_SZ");
    }
    std::string const cwd = options.cwd ? options.cwd->string() : std::string{};
    std::optional<rlimit> limit;
    // The soft limit defaults to the hard one, so max_open_files alone sets both.
    if (options.max_open_files) {
        limit = rlimit{options.soft_open_files.value_or(*options.max_open_files),
                       *options.max_open_files};
    }

    pid_t const pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
            ::dup2(err[1], STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        // Sockets of the test (Asio opens them without O_CLOEXEC) must not leak into the child.
        ::close_range(3, ~0U, 0);
        // Any failure in the child ends it with status 127 through _exit, which runs no handlers
        // of the test's process.
        if (limit && ::setrlimit(RLIMIT_NOFILE, &*limit) != 0) ::_exit(127);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent closed its copies of the child's ends above, so the readers see end of file once
    // the child exits.
    process->pid_ = pid;
    process->stdin_fd_ = in[1];
    process->stdout_fd_ = out[0];
    process->stderr_fd_ = err[0];
    process->start_reader(process->stderr_fd_, process->stderr_, process->stderr_reader_);
    // The reader thread now owns this descriptor and closes it itself.
    process->stderr_fd_ = -1;
    // When read_stdout is false the read end waits in stdout_fd_ and nothing drains the pipe.
    if (options.read_stdout) process->start_reading_stdout();
    return process;
}

std::unique_ptr<ServerProcess> ServerProcess::start(ServerOptions options) {
    auto const port = pick_free_port();
    std::vector<std::string> args{"--port", std::to_string(port), "--instance", "e2e"};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = std::move(args);
    auto process = spawn(std::move(options));
    // Set before wait_listening, which polls port_.
    process->port_ = port;
    if (!process->wait_listening(std::chrono::seconds(10))) {
        throw std::runtime_error("server did not start listening; stdout:\n" +
                                 process->stdout_text() + "\nstderr:\n" + process->stderr_text());
    }
    return process;
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // Still open only if stdout was never handed to a reader.
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    // The readers end at end of file, now that the child is gone.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
}

void ServerProcess::start_reader(int fd, Output& output, std::thread& thread) {
    // fd is captured by value and the buffer by reference; the thread is joined before the Output
    // goes away. EINTR retries; end of file or another error ends the loop and closes fd.
    thread = std::thread{[fd, &output] {
        char buffer[65536];
        while (true) {
            auto const n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock{output.mutex};
            output.text.append(buffer, static_cast<std::size_t>(n));
            output.changed.notify_all();
        }
        ::close(fd);
    }};
}

void ServerProcess::start_reading_stdout() {
    if (stdout_fd_ < 0) return;
    start_reader(stdout_fd_, stdout_, stdout_reader_);
    stdout_fd_ = -1;
}

std::string ServerProcess::stdout_text() const {
    std::lock_guard lock{stdout_.mutex};
    return stdout_.text;
}

std::string ServerProcess::stderr_text() const {
    std::lock_guard lock{stderr_.mutex};
    return stderr_.text;
}

bool ServerProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock{stdout_.mutex};
    // The predicate runs first, so text already present returns true at once; the whole buffer is
    // searched, so a needle split across two reads is found.
    return stdout_.changed.wait_for(lock, timeout,
                                    [&] { return stdout_.text.find(needle) != std::string::npos; });
}

bool ServerProcess::wait_listening(std::chrono::milliseconds timeout) {
    auto const deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (listening_on(port_)) return true;
        int status = 0;
        // A child that exited is reaped here and its status kept, so the destructor does not
        // signal it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = ExitStatus{WIFEXITED(status), WEXITSTATUS(status), WTERMSIG(status)};
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

bool ServerProcess::blocked_writing_stdout() const {
    constexpr long kWrite = 1, kWritev = 20;  // x86-64 system call numbers
    auto const tasks = std::filesystem::path{"/proc"} / std::to_string(pid_) / "task";
    std::error_code ec;
    // When the process is gone the iterator fails into ec and the result is false.
    for (auto const& task : std::filesystem::directory_iterator{tasks, ec}) {
        auto const stat_line = read_proc(task.path() / "stat");
        // The state follows the parenthesised command name.
        auto const after_name = stat_line.rfind(") ");
        // The last ") " is used because the name itself may contain one; "S" is interruptible
        // sleep.
        if (after_name == std::string::npos || stat_line.substr(after_name + 2, 1) != "S") continue;
        // The file holds the system call number, then its arguments in hex, the first being the
        // descriptor for write and writev.
        std::istringstream syscall{read_proc(task.path() / "syscall")};
        long number = -1;
        std::string fd;
        syscall >> number >> fd;
        if ((number == kWrite || number == kWritev) && fd == "0x1") return true;
    }
    return false;
}

void ServerProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

void ServerProcess::send_signal(int signal) const {
    if (::kill(pid_, signal) != 0) throw_errno("kill");
}

bool ServerProcess::signal_pending(int signal) const {
    std::ifstream status{"/proc/" + std::to_string(pid_) + "/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("ShdPnd:")) {
            // ShdPnd is the process-wide pending set as a hex mask with signal n at bit n-1; e.g.
            // signal 15 tests bit 14. With no such line the result is false.
            auto const mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1U;
        }
    }
    return false;
}

std::optional<ExitStatus> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto const deadline = Clock::now() + timeout;
    // Skipped when the child was already reaped by wait_listening or an earlier call.
    while (!exit_status_) {
        int status = 0;
        auto const reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            exit_status_ = ExitStatus{WIFEXITED(status), WEXITSTATUS(status), WTERMSIG(status)};
            break;
        }
        if (reaped < 0 && errno != EINTR) throw_errno("waitpid");
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
    // The child has closed its end; let the readers collect the rest before anyone looks.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    return exit_status_;
}

}  // namespace e2e
