#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string_view>

#include "rpc/service.hpp"
#include "util/error.hpp"
#include "watch/watcher.hpp"

namespace apis {

/// The file-watching service, registered as "zelko.api.WatchApi".
///
/// "watch" (the path and its direct children) and "watchRecursively" (everything below the path)
/// take "path" and a stream, subscribe to the daemon's one watcher on the blocking pool, and answer
/// once the subscription exists; a path that does not exist yet is waited for. Every change then
/// goes to the stream as a `Dirty` or `Deleted` event until the client closes it; changes of the
/// daemon's own log files ("zelko.json.log", "zelko<digits>.json.log.gz") are left out. Each
/// subscription's forwarding is a task of the calling connection.
class WatchApi final : public rpc::Service {
public:
    static constexpr std::string_view kName = "zelko.api.WatchApi";

    WatchApi(std::shared_ptr<watch::Watcher> watcher,
             boost::asio::thread_pool::executor_type blocking)
        : watcher_(std::move(watcher)), blocking_(blocking) {}

    [[nodiscard]] util::Result<rpc::PendingCall> call(rpc::ServiceCall call) const override;

private:
    std::shared_ptr<watch::Watcher> watcher_;
    boost::asio::thread_pool::executor_type blocking_;
};

}  // namespace apis
