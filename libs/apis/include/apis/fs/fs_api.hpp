#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string_view>

#include "fs/temp_dirs.hpp"
#include "rpc/service.hpp"
#include "util/error.hpp"
#include "util/uid.hpp"

namespace apis {

/// The file-system service, registered as "zelko.api.FsApi": the greeting and home directory,
/// listings and attributes, streamed reads and writes with an expected-hash check, hashing,
/// creating, deleting, moving and copying, temporary directories and charset detection.
///
/// Every method that touches the file system does so on the blocking pool given at construction,
/// never on the runtime's workers; this includes the lock wait and the writes of "writeFile" and
/// "createFile". Methods answer with an `RpcResult` whose failure is an `fs::IOError` when the
/// error comes from the operating system; other errors fail the call.
///
/// Streams: "readFile" and "readFileWithAttributes" answer once the file is open and then send
/// 8192-byte chunks from a task of their own, as the client's credit allows. "writeFile" and
/// "createFile" answer at once and report their outcome on "completion"; the new contents are
/// committed only when "byteStream" ends normally, so a stream that fails (the client's failure,
/// a closed route or a lost connection) leaves the target as it was (a file that "createFile"
/// made is removed). These tasks run on the calling connection's executor and outlive the call.
///
/// "copyDirectory" stops before its next entry once its call is cancelled or its connection is
/// gone, keeping what was copied.
///
/// Thread safety: `call` may run on many connections at once; the service holds no mutable state
/// of its own besides the shared `fs::TempDirs`.
class FsApi final : public rpc::Service {
public:
    /// The name the service is registered under.
    static constexpr std::string_view kName = "zelko.api.FsApi";

    /// `instance` is the daemon's identifier (the greeting's "vekId"); `temp_dirs` is the set that
    /// start-up disposes of at shutdown; `blocking` runs every blocking job and must outlive the
    /// calls and the tasks they start.
    FsApi(util::Uid instance, std::shared_ptr<fs::TempDirs> temp_dirs,
          boost::asio::thread_pool::executor_type blocking);

    /// Decodes the arguments of `call.method` in order and returns the pending call, the first
    /// decoding error, or "Service zelko.api.FsApi has not method <method>". Does not wait.
    [[nodiscard]] util::Result<rpc::PendingCall> call(rpc::ServiceCall call) const override;

    struct Shared;  // what the pending calls share: identifier, temp dirs, pool

private:
    std::shared_ptr<Shared const> shared_;
};

}  // namespace apis
