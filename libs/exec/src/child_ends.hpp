#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "exec/process.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace exec {

/// `fd` as a child end: not blocking, registered with the readiness driver of `executor`.
[[nodiscard]] ChildEnd registered(boost::asio::any_io_executor const& executor, util::UniqueFd fd);

/// A pidfd of the child `pid`, which becomes readable once the child has ended.
[[nodiscard]] util::Result<boost::asio::posix::stream_descriptor> watch_exit(
    boost::asio::any_io_executor const& executor, pid_t pid);

}  // namespace exec
