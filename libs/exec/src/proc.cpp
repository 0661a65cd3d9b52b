/*
 * Builds a picture of running processes from /proc. snapshot_processes lists the numeric entries
 * of /proc and passes each pid to read_process. read_process parses the stat file for name, state
 * and parent, then adds the command line, environment, executable and working directory. A process
 * that ends between listing and reading is dropped, not reported half-filled. descendants walks
 * such a snapshot, not the live system, following parent links downward. state_from_letter and
 * to_string translate between stat's one-letter state and ProcessState names.
 */
#include "exec/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <set>

#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace exec {

namespace {

// The whole contents of a /proc file, or nothing when it cannot be read.
std::optional<std::string> read_proc_file(std::string const& path) {
    auto file = util::open_fd(path, O_RDONLY);
    if (!file) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (true) {
        // The file is read in 4096-byte chunks until read returns 0, so its whole text is gathered
        // whatever its length.
        auto const n = ::read(file->get(), buffer, sizeof buffer);
        // A failed read yields nothing rather than the part already read, so a cut-off text is
        // never parsed as whole.
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// NUL-separated entries (a trailing NUL ends the last one), each made valid UTF-8.
std::vector<std::string> split_nul(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Example: "a\0b\0" gives "a" then "b" and stops at size 4, with no empty last entry. "a\0\0b"
    // gives "a", "" and "b". An empty text gives no entries.
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(util::to_utf8_lossy(std::string_view{text}.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Yields an empty string when the link cannot be read. Only the n bytes readlink reports are used,
// because it does not NUL-terminate.
std::string link_target(std::string const& path) {
    char buffer[4096];
    auto const n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) return {};
    return util::to_utf8_lossy(std::string_view{buffer, static_cast<std::size_t>(n)});
}

// Reads one process; nothing when it is gone (its stat cannot be read).
std::optional<ProcessInfo> read_process(pid_t pid) {
    // The trailing '/' lets file names be appended directly.
    std::string const dir = "/proc/" + std::to_string(pid) + "/";
    auto const stat = read_proc_file(dir + "stat");
    if (!stat) return std::nullopt;
    // "pid (comm) S ppid ...": the name may hold spaces and parentheses, so it ends at the last
    // ')'.
    auto const open = stat->find('(');
    auto const close = stat->rfind(')');
    // After ')' come a space, the state letter, a space and the ppid. So close + 4 must not pass
    // the end, or the state index and substr below would be out of range. Example: "12 (a) S 1
    // ..." has open 3 and close 5, state at 7 is 'S', and the ppid text starts at 9.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.pid = pid;
    info.name = util::to_utf8_lossy(std::string_view{*stat}.substr(open + 1, close - open - 1));
    info.state = state_from_letter((*stat)[close + 2]);
    auto const rest = std::string_view{*stat}.substr(close + 4);
    pid_t parent = 0;
    // from_chars stops at the first non-digit, so only the ppid field is read. On failure, parent
    // keeps 0.
    std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    // A ppid of 0 leaves parent empty, so such a process counts as having no parent in
    // descendants.
    if (parent != 0) info.parent = parent;
    // Missing cmdline, environ or links leave those fields empty. Only stat decides whether the
    // process is listed.
    if (auto cmdline = read_proc_file(dir + "cmdline")) info.cmd = split_nul(*cmdline);
    if (auto environment = read_proc_file(dir + "environ")) {
        info.environ = split_nul(*environment);
    }
    info.exe = link_target(dir + "exe");
    info.cwd = link_target(dir + "cwd");
    return info;
}

}  // namespace

// Letters not listed give Unknown. Both 'X' and 'x' give Dead.
ProcessState state_from_letter(char letter) noexcept {
    switch (letter) {
        case 'D':
            return ProcessState::Idle;
        case 'R':
            return ProcessState::Run;
        case 'S':
            return ProcessState::Sleep;
        case 'T':
            return ProcessState::Stop;
        case 'Z':
            return ProcessState::Zombie;
        case 't':
            return ProcessState::Tracing;
        case 'X':
        case 'x':
            return ProcessState::Dead;
        case 'K':
            return ProcessState::Wakekill;
        case 'W':
            return ProcessState::Waking;
        case 'P':
            return ProcessState::Parked;
        default:
            return ProcessState::Unknown;
    }
}

std::string_view to_string(ProcessState state) noexcept {
    switch (state) {
        case ProcessState::Idle:
            return "Idle";
        case ProcessState::Run:
            return "Run";
        case ProcessState::Sleep:
            return "Sleep";
        case ProcessState::Stop:
            return "Stop";
        case ProcessState::Zombie:
            return "Zombie";
        case ProcessState::Unknown:
            return "Unknown";
        case ProcessState::Tracing:
            return "Tracing";
        case ProcessState::Dead:
            return "Dead";
        case ProcessState::Wakekill:
            return "Wakekill";
        case ProcessState::Waking:
            return "Waking";
        case ProcessState::Parked:
            return "Parked";
    }
    // Reached only for a value outside the named enumerators, such as one cast from an integer.
    return "Unknown";
}

std::vector<ProcessInfo> snapshot_processes() {
    std::vector<ProcessInfo> out;
    // closedir runs as the deleter on every return, including the early one when /proc cannot be
    // opened.
    std::unique_ptr<DIR, int (*)(DIR*)> proc{::opendir("/proc"), &::closedir};
    if (!proc) return out;
    while (auto const* entry = ::readdir(proc.get())) {
        std::string_view const name = entry->d_name;
        pid_t pid = 0;
        auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only wholly numeric, positive names are pids. "self" fails to parse, "12abc" leaves end
        // short of the name's end, and "0" is rejected.
        if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
        if (auto info = read_process(pid)) out.push_back(std::move(*info));
    }
    return out;
}

// Makes repeated passes over the snapshot. Each pass adds every process whose parent is already
// found, until a pass adds nothing. Output order is therefore by pass and, within a pass, by
// snapshot order. The set keeps each process to one entry. A pid absent from the snapshot yields
// an empty result.
std::vector<ProcessInfo> descendants(std::vector<ProcessInfo> const& snapshot, pid_t pid) {
    std::vector<ProcessInfo> out;
    // The start pid seeds the set but is never pushed, so it is not in the result.
    std::set<pid_t> found{pid};
    bool added = true;
    while (added) {
        added = false;
        for (auto const& process : snapshot) {
            if (found.contains(process.pid) || !process.parent ||
                !found.contains(*process.parent)) {
                continue;
            }
            found.insert(process.pid);
            out.push_back(process);
            added = true;
        }
    }
    return out;
}

}  // namespace exec
