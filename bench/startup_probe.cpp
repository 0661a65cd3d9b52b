// Start-up time and idle memory of the daemon: starts the binary, connects to it as soon as it
// accepts, upgrades that connection to a WebSocket and leaves it idle, then reads the daemon's
// resident memory. Prints one line: "startup_ms=<to first accepted connection> rss_kib=<VmRSS>
// threads=<n>".
//
//   startup_probe <path-to-vekhost-server>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 on loopback makes the kernel pick an unused port, and getsockname reads that
// number back. The socket is then closed so the daemon can bind the same port.
std::uint16_t free_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Connects once; -1 while nothing listens.
int try_connect(std::uint16_t port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket whose connect failed is closed, and each attempt opens a fresh one.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// Sends a fixed WebSocket upgrade request and reads until the blank line that ends the response
// headers. Only the "101" status line is checked; the returned headers are not.
void upgrade(int fd) {
    std::string const request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("write failed");
    }
    std::string response;
    char buffer[512];
    while (response.find("\r\n\r\n") == std::string::npos) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        // A read of 0 means the daemon closed the connection before finishing its headers; this is
        // treated like a read error.
        if (n <= 0) throw std::runtime_error("handshake failed");
        response.append(buffer, static_cast<std::size_t>(n));
    }
    if (!response.starts_with("HTTP/1.1 101")) throw std::runtime_error("handshake refused");
}

// Returns the value of a "Name:" line in /proc/<pid>/status with leading blanks removed, so
// "VmRSS:\t  5120 kB" gives "5120 kB". Returns "?" when the file or the field is missing.
std::string status_field(pid_t pid, std::string const& name) {
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            auto const value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: startup_probe <path-to-vekhost-server>\n");
        return 2;
    }
    auto const port = std::to_string(free_port());
    // The child's standard input becomes the read end of this pipe. The parent keeps the write
    // end, and closing it at the end is what stops the daemon.
    int in[2];
    if (::pipe(in) != 0) return 1;
    // The clock starts before fork, so the start-up time includes fork and exec.
    auto const started = Clock::now();
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::execl(argv[1], argv[1], "--port", port.c_str(), "--instance", "bench", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    int fd = -1;
    // Polls every 50 µs for up to 10 s, measured from the start, until a connect succeeds.
    while ((fd = try_connect(static_cast<std::uint16_t>(std::stoi(port)))) < 0) {
        if (Clock::now() - started > std::chrono::seconds(10)) return 1;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Start-up time ends here, at the first connection the daemon accepts, before the handshake.
    auto const accepting = Clock::now();
    upgrade(fd);
    // Let the connection settle into idleness before looking at memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto const rss = status_field(pid, "VmRSS");
    auto const threads = status_field(pid, "Threads");
    // strtol keeps the leading number of "5120 kB" as 5120, and turns "?" into 0. Example output:
    // "startup_ms=12.34 rss_kib=5120 threads=3".
    std::printf("startup_ms=%.2f rss_kib=%ld threads=%s\n",
                std::chrono::duration<double, std::milli>(accepting - started).count(),
                std::strtol(rss.c_str(), nullptr, 10), threads.c_str());
    ::close(in[1]);  // end of standard input stops the daemon
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    // The probe succeeds only if the daemon exits normally with status 0 after its input ends.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
