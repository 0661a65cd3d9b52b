#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apis/fs/fs_codec.hpp"
#include "exec/command.hpp"
#include "exec/proc.hpp"
#include "rpc/codec.hpp"
#include "rpc/deferred.hpp"
#include "util/error.hpp"

// The wire form of the process service's records. Arguments (the environment option, the terminal
// request, control commands) are decoded; answers are encoded member by member in declaration
// order.

namespace apis {

/// The terminal a client asks for: its size and whether input is echoed. All three required.
struct Pty {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool echo = true;
};

/// `Some(Pty { rows: 24, cols: 80, echo: false })` or `None`, as the Trace line of "exec" shows it.
[[nodiscard]] std::string debug_string(std::optional<Pty> const& pty);

/// One item of a process's control stream.
struct ProcessCommand {
    struct Kill {};
    struct Interrupt {};
    struct Resize {
        std::uint16_t rows = 0;
        std::uint16_t cols = 0;
    };
    std::variant<Kill, Interrupt, Resize> kind;
};

/// How a process ended: its exit code, or none when a signal ended it or waiting for it failed.
struct ExitStatus {
    std::optional<int> exit_code;
};

/// `ExitStatus { exit_code: Some(3) }`, as the Trace line of a child's end shows it.
[[nodiscard]] std::string debug_string(ExitStatus const& status);

/// The answer of "exec": the child's pid and its exit status once it is known.
struct SpawnedProcess {
    pid_t pid = 0;
    rpc::Deferred<ExitStatus> exit_code;
};

/// The processor architectures a host reports.
enum class Arch { X86, X86_64, Arm, Aarch64, Other };

/// The answer of "getPlatform".
struct Platform {
    Os os = Os::Linux;
    Arch arch = Arch::Other;
};

/// The answer of "getEnvironmentInternal": the daemon's variables, name to value.
struct OsAwareEnvironment {
    Os os = Os::Linux;
    std::map<std::string, std::string> environment;
};

/// One process as "getProcessList" and "getProcessInfo" answer it.
struct RemoteProcess {
    exec::ProcessInfo info;
    std::vector<exec::ProcessInfo> children;  // descendants, each without children of its own
};

}  // namespace apis

namespace rpc {

/// Tagged by "type": "Clear", "Inherit", "Replace" or "Merge", the last two with "value" (an
/// object of strings). An unknown tag is "unknown variant `x`, expected one of `Clear`, ...".
template <>
struct Codec<exec::EnvironmentOption> {
    static util::Result<exec::EnvironmentOption> decode(boost::json::value const& v);
};

/// "rows", "cols", "echo"; an object or an array of the three.
template <>
struct Codec<apis::Pty> {
    static util::Result<apis::Pty> decode(boost::json::value const& v);
};

/// Tagged by "type": "Kill", "Interrupt", or "Resize" with "rows" and "cols".
template <>
struct Codec<apis::ProcessCommand> {
    static util::Result<apis::ProcessCommand> decode(boost::json::value const& v);
};

/// `{"exitCode": 3}` or `{"exitCode": null}`.
template <>
struct Codec<apis::ExitStatus> {
    static util::Result<void> encode(apis::ExitStatus const& v, boost::json::value& out);
};

/// "pid", then "exitCode": the stream identifier of the deferred exit status.
template <>
struct Codec<apis::SpawnedProcess> {
    static util::Result<void> encode(apis::SpawnedProcess& v, boost::json::value& out,
                                     StreamScope* scope);
};

/// "x86", "x86_64", "arm", "aarch64" or "other".
template <>
struct Codec<apis::Arch> {
    static util::Result<void> encode(apis::Arch v, boost::json::value& out);
};

/// "os", "arch".
template <>
struct Codec<apis::Platform> {
    static util::Result<void> encode(apis::Platform const& v, boost::json::value& out);
};

/// "os", "environment".
template <>
struct Codec<apis::OsAwareEnvironment> {
    static util::Result<void> encode(apis::OsAwareEnvironment const& v, boost::json::value& out);
};

/// `{"type": "Sleep"}`.
template <>
struct Codec<exec::ProcessState> {
    static util::Result<void> encode(exec::ProcessState v, boost::json::value& out);
};

/// "name", "cmd", "exe", "pid", "parent", "status", "children", "environ", "cwd".
template <>
struct Codec<apis::RemoteProcess> {
    static util::Result<void> encode(apis::RemoteProcess const& v, boost::json::value& out);
};

}  // namespace rpc
