#include "watch_codec.hpp"

#include "apis/fs/fs_codec.hpp"

namespace apis {

std::string debug_string(ProtocolEvent const& event) {
    if (event.kind == ProtocolEvent::Kind::Deleted) {
        return "Deleted { path: " + fs::debug_string(event.path) + " }";
    }
    return "Dirty { path: " + fs::debug_string(event.path) +
           ", is_directory: " + (event.is_directory ? "true" : "false") + " }";
}

bool is_own_log_name(std::string_view name) noexcept {
    if (name == "zelko.json.log") return true;
    // zelko\d+.json.log.gz, anywhere in the name: "." matches any character.
    constexpr std::string_view kTail = "?json?log?gz";
    for (auto at = name.find("zelko"); at != std::string_view::npos;
         at = name.find("zelko", at + 1)) {
        auto i = at + 5;
        auto const digits = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        if (i == digits) continue;
        // Fewer digits leave room for the tail: "\d+" gives some back when the tail needs them
        // (a digit may stand for a "." of the tail).
        for (auto end = i; end > digits; --end) {
            if (name.size() - end < kTail.size()) continue;
            bool matches = true;
            for (std::size_t k = 0; k < kTail.size() && matches; ++k) {
                matches = kTail[k] == '?' || name[end + k] == kTail[k];
            }
            if (matches) return true;
        }
    }
    return false;
}

}  // namespace apis

namespace rpc {

util::Result<void> Codec<apis::ProtocolEvent>::encode(apis::ProtocolEvent const& v,
                                                      boost::json::value& out) {
    ObjectWriter writer{out, 3};
    if (v.kind == apis::ProtocolEvent::Kind::Deleted) {
        writer.tag("Deleted").field("path", v.path);
    } else {
        writer.tag("Dirty").field("path", v.path).flag("isDirectory", v.is_directory);
    }
    return writer.finish();
}

}  // namespace rpc
