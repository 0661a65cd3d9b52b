#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exec {

/// A process's state, from the state letter of /proc/PID/stat.
enum class ProcessState {
    Idle,
    Run,
    Sleep,
    Stop,
    Zombie,
    Unknown,
    Tracing,
    Dead,
    Wakekill,
    Waking,
    Parked
};

/// D Idle, R Run, S Sleep, T Stop, Z Zombie, t Tracing, X or x Dead, K Wakekill, W Waking,
/// P Parked; any other letter Unknown.
[[nodiscard]] ProcessState state_from_letter(char letter) noexcept;
/// The state's name: "Idle", "Run", ...
[[nodiscard]] std::string_view to_string(ProcessState state) noexcept;

/// One process as /proc shows it. Texts that are not UTF-8 have their invalid bytes replaced;
/// fields that cannot be read (another user's environment, say) are empty.
struct ProcessInfo {
    std::string name;              // the command name of /proc/PID/stat
    std::vector<std::string> cmd;  // /proc/PID/cmdline, one element per argument
    std::string exe;               // the target of /proc/PID/exe
    pid_t pid = 0;
    std::optional<pid_t> parent;  // none for a process without one (parent pid 0)
    ProcessState state = ProcessState::Unknown;
    std::vector<std::string> environ;  // /proc/PID/environ, NAME=value per element
    std::string cwd;                   // the target of /proc/PID/cwd
};

/// Every process in the order /proc lists them. A process that ends while it is being read is
/// left out; nothing here fails. Reads files: call it where blocking is allowed.
[[nodiscard]] std::vector<ProcessInfo> snapshot_processes();

/// The descendants of `pid` in `snapshot`, as a flat list: each comes after its parent, none
/// twice. Passes over the snapshot, adding every process whose parent is `pid` or one already
/// added, until a pass adds nothing.
[[nodiscard]] std::vector<ProcessInfo> descendants(std::vector<ProcessInfo> const& snapshot,
                                                   pid_t pid);

}  // namespace exec
