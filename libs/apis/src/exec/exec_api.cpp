#include "apis/exec/exec_api.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blocking_job.hpp"
#include "byte_pumps.hpp"
#include "exec/command.hpp"
#include "exec/proc.hpp"
#include "exec/process.hpp"
#include "exec_codec.hpp"
#include "logging/logging.hpp"
#include "process_tasks.hpp"
#include "take_args.hpp"
#include "util/debug_text.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace apis {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "apis::exec_api";

util::Result<rpc::PendingCall> exec_method(rpc::Arguments& args, util::TaskGroup const& tasks) {
    auto a = take_args<std::string, std::vector<std::string>, std::optional<std::string>,
                       exec::EnvironmentOption, rpc::Receiver<rpc::Base64>,
                       rpc::Receiver<ProcessCommand>, rpc::Sender<rpc::Base64Text>,
                       rpc::Sender<rpc::Base64Text>, std::optional<Pty>>(
        args, {"executablePath", "arguments", "workingDirectoryPath", "environment", "stdin",
               "control", "stdout", "stderr", "pty"});
    if (!a) return a.error();
    auto [program, arguments, directory, environment, in, control, out, err, pty] = std::move(*a);
    logging::trace(kLogTarget, "ExecApi#exec(executable {}, arguments {}, pty {})",
                   logging::outside(program), logging::outside(util::debug_quoted_list(arguments)),
                   debug_string(pty));
    exec::Command command{std::move(program), std::move(arguments), std::nullopt,
                          std::move(environment)};
    if (directory && !directory->empty()) command.current_dir = std::move(*directory);
    ProcessStreams streams{std::move(in), std::move(control), std::move(out), std::move(err)};
    return rpc::PendingCall{
        [tasks, command = std::move(command), pty,
         streams = std::move(streams)]() mutable -> asio::awaitable<util::Result<SpawnedProcess>> {
            // Whatever happens, the streams end with the call unless the child's tasks take them.
            auto child = pty ? exec::spawn_pty(tasks.executor(), command,
                                               exec::PtyOptions{pty->rows, pty->cols, pty->echo})
                             : exec::spawn(tasks.executor(), command);
            if (!child) co_return child.error();
            auto [exit_code, completer] = rpc::make_deferred<ExitStatus>();
            pid_t const pid = child->pid;
            start_process_tasks(tasks, std::move(*child), std::move(streams), std::move(completer));
            co_return SpawnedProcess{pid, std::move(exit_code)};
        }};
}

util::Result<rpc::PendingCall> kill_method(rpc::Arguments& args, BlockingPool blocking) {
    auto a = take_args<std::int32_t, std::uint32_t>(args, {"pid", "signal"});
    if (!a) return a.error();
    auto const [pid, signal] = *a;
    return rpc::PendingCall{[blocking, pid, signal]() -> asio::awaitable<util::Result<bool>> {
        co_return co_await job(blocking, [pid, signal]() -> util::Result<bool> {
            auto const processes = exec::snapshot_processes();
            bool const known = std::any_of(processes.begin(), processes.end(),
                                           [&](auto const& p) { return p.pid == pid; });
            if (!known) return util::Error{fmt::format("No process with pid {} found", pid)};
            if (signal < 1 || signal > 31 || signal == 16) {
                return util::Error{fmt::format("unsupported signal {}", signal)};
            }
            return ::kill(pid, static_cast<int>(signal)) == 0;
        });
    }};
}

util::Result<rpc::PendingCall> process_list_method(BlockingPool blocking) {
    return rpc::PendingCall{
        [blocking]() -> asio::awaitable<util::Result<std::vector<RemoteProcess>>> {
            co_return co_await job(blocking, []() -> util::Result<std::vector<RemoteProcess>> {
                auto processes = exec::snapshot_processes();
                std::vector<RemoteProcess> out;
                out.reserve(processes.size());
                for (auto& p : processes) out.push_back(RemoteProcess{std::move(p), {}});
                return out;
            });
        }};
}

util::Result<rpc::PendingCall> process_info_method(rpc::Arguments& args, BlockingPool blocking) {
    auto a = take_args<std::int32_t>(args, {"pid"});
    if (!a) return a.error();
    pid_t const pid = std::get<0>(*a);
    return rpc::PendingCall{
        [blocking, pid]() -> asio::awaitable<util::Result<std::optional<RemoteProcess>>> {
            co_return co_await job(blocking, [pid]() -> util::Result<std::optional<RemoteProcess>> {
                auto processes = exec::snapshot_processes();
                auto const found = std::find_if(processes.begin(), processes.end(),
                                                [&](auto const& p) { return p.pid == pid; });
                if (found == processes.end()) return std::optional<RemoteProcess>{};
                auto children = exec::descendants(processes, pid);
                return std::optional<RemoteProcess>{
                    RemoteProcess{std::move(*found), std::move(children)}};
            });
        }};
}

// Variables whose text is not UTF-8 have their invalid bytes replaced: the answer carries text.
OsAwareEnvironment environment() {
    OsAwareEnvironment out;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const text{*entry};
        auto const equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        out.environment.insert_or_assign(util::to_utf8_lossy(text.substr(0, equals)),
                                         util::to_utf8_lossy(text.substr(equals + 1)));
    }
    return out;
}

Platform platform() {
#if defined(__x86_64__)
    constexpr Arch arch = Arch::X86_64;
#elif defined(__i386__)
    constexpr Arch arch = Arch::X86;
#elif defined(__aarch64__)
    constexpr Arch arch = Arch::Aarch64;
#elif defined(__arm__)
    constexpr Arch arch = Arch::Arm;
#else
    constexpr Arch arch = Arch::Other;
#endif
    return Platform{Os::Linux, arch};
}

}  // namespace

util::Result<rpc::PendingCall> ExecApi::call(rpc::ServiceCall call) const {
    rpc::Arguments args{call.args, call.scope};
    if (call.method == "exec") return exec_method(args, call.tasks);
    if (call.method == "kill") return kill_method(args, blocking_);
    if (call.method == "getPlatform") {
        return rpc::PendingCall{[]() -> asio::awaitable<Platform> { co_return platform(); }};
    }
    if (call.method == "getProcessList") return process_list_method(blocking_);
    if (call.method == "getProcessInfo") return process_info_method(args, blocking_);
    if (call.method == "getEnvironmentInternal") {
        return rpc::PendingCall{
            []() -> asio::awaitable<OsAwareEnvironment> { co_return environment(); }};
    }
    return rpc::unknown_method(call);
}

}  // namespace apis
