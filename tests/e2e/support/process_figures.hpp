#pragma once

// Figures of a running process from /proc, for tests and benchmarks that watch the daemon.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {

/// The whole text of a file of /proc, empty when it cannot be read. The process it describes may
/// end while it is being read, which fails the read with ESRCH: plain system calls, since a
/// standard stream throws from the middle of its buffer then.
inline std::string read_proc(std::string const& path) {
    std::string text;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    while (true) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

/// The line of /proc/PID/status that starts with `field` followed by ':', without the field and
/// the colon; empty when absent.
inline std::string status_text(pid_t pid, std::string const& field) {
    std::istringstream status{read_proc("/proc/" + std::to_string(pid) + "/status")};
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    }
    return {};
}

/// A numeric field of /proc/PID/status ("VmRSS" now and "VmHWM" at the peak in KiB, "RssAnon" the
/// part of VmRSS that is heap and stacks, "Threads"), or 0 when absent.
inline std::size_t status_field(pid_t pid, std::string const& field) {
    auto const text = status_text(pid, field);
    return text.empty() ? 0 : std::stoul(text);
}

/// The state letter of /proc/PID/stat ('S' sleeping, 'T' stopped, 'Z' zombie, ...), or '\0' when
/// the process is gone (ended and reaped).
inline char process_state(pid_t pid) {
    auto const text = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

/// Waits until the state of `pid` is `state` ('\0': gone), at most 10 s; whether it is.
inline bool wait_for_state(pid_t pid, char state) {
    using namespace std::chrono_literals;
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (process_state(pid) != state && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return process_state(pid) == state;
}

/// User and system CPU time of the process in clock ticks, from /proc/PID/stat.
inline unsigned long long cpu_ticks(pid_t pid) {
    auto const text = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto const close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return 0;
    std::istringstream fields{text.substr(close + 2)};
    std::string skipped;
    for (int i = 3; i < 14; ++i) fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

/// Waits until the process has used no CPU for a second, at most `limit`: it has done all it
/// will do. False when it never went quiet.
inline bool wait_until_quiet(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(90)) {
    using namespace std::chrono_literals;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto last = cpu_ticks(pid);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        auto const now = cpu_ticks(pid);
        quiet = now == last ? quiet + 1 : 0;
        if (quiet == 5) return true;
        last = now;
    }
    return false;
}

}  // namespace e2e
