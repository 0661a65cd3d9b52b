#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string_view>

#include "rpc/service.hpp"
#include "util/error.hpp"

namespace apis {

/// The process service, registered as "zelko.api.ExecApi".
///
/// "exec" starts a program with three pipes, or on a pseudo-terminal when "pty" is given, and
/// answers its pid and a deferred "exitCode" as soon as it runs. The child's input, output, error
/// output and control then travel on the call's four streams, each moved by a task of the calling
/// connection. The child starts with descriptors 0 to 2 only, default signal dispositions and an
/// empty signal mask; it keeps running when its client goes away, and is reaped once it ends.
/// "kill" signals any process, "getProcessList" and "getProcessInfo" read /proc, "getPlatform" and
/// "getEnvironmentInternal" describe the daemon.
///
/// Reads of /proc run on the blocking pool; the children's pipes and terminals are read and written
/// on the runtime's workers when the readiness driver says they are ready.
class ExecApi final : public rpc::Service {
public:
    static constexpr std::string_view kName = "zelko.api.ExecApi";

    explicit ExecApi(boost::asio::thread_pool::executor_type blocking) : blocking_(blocking) {}

    [[nodiscard]] util::Result<rpc::PendingCall> call(rpc::ServiceCall call) const override;

private:
    boost::asio::thread_pool::executor_type blocking_;
};

}  // namespace apis
