#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "exec/process.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace exec {

/// `fd` as a child end: not blocking, registered with the readiness driver of `executor`.
[[nodiscard]] ChildEnd registered(boost::asio::any_io_executor const& executor, util::UniqueFd fd);

/// A pidfd of the child `pid`, which becomes readable once the child has ended. When none can be
/// made the child is killed and reaped (it must not run unwatched) and the error returned.
[[nodiscard]] util::Result<boost::asio::posix::stream_descriptor> watch_exit(
    boost::asio::any_io_executor const& executor, pid_t pid);

/// The argument vector (the program, then the arguments) and the NAME=value environment a child
/// of `command` starts with. Errors, before anything is started: "Program path string cannot
/// contain 0 byte", "Argument string cannot contain 0 byte", "Env string cannot contain 0 byte".
struct ChildStrings {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};
[[nodiscard]] util::Result<ChildStrings> child_strings(Command const& command);

/// The NULL-terminated array of the strings' C texts; `strings` must outlive it unchanged.
[[nodiscard]] std::vector<char*> pointers(std::vector<std::string>& strings);

/// True when `text` holds a NUL byte, where its C text would end.
[[nodiscard]] bool has_nul(std::string_view text) noexcept;

}  // namespace exec
