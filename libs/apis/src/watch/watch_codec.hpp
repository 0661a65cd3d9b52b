#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "fs/protocol_path.hpp"
#include "rpc/codec.hpp"
#include "util/error.hpp"

namespace apis {

/// A change as the client sees it: "Dirty" (with "isDirectory" only when true) or "Deleted".
struct ProtocolEvent {
    enum class Kind { Dirty, Deleted };
    Kind kind = Kind::Dirty;
    fs::ProtocolPath path;
    bool is_directory = false;
};

/// `Dirty { path: ..., is_directory: true }` or `Deleted { path: ... }`.
[[nodiscard]] std::string debug_string(ProtocolEvent const& event);

/// True for the names of the daemon's own log files: "zelko.json.log", and names holding
/// "zelko", digits, any character, "json", any character, "log", any character, "gz".
[[nodiscard]] bool is_own_log_name(std::string_view name) noexcept;

}  // namespace apis

namespace rpc {

/// `{"type":"Dirty","path":...,"isDirectory":true}` or `{"type":"Deleted","path":...}`.
template <>
struct Codec<apis::ProtocolEvent> {
    static util::Result<void> encode(apis::ProtocolEvent const& v, boost::json::value& out);
};

}  // namespace rpc
