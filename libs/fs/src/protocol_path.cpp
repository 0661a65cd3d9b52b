/*
 * Converts between local paths and ProtocolPath, a root plus a list of UTF-8 components, and
 * renders a ProtocolPath as debug text.
 */
#include "fs/protocol_path.hpp"

#include <string_view>

#include "util/debug_text.hpp"
#include "util/utf8.hpp"

namespace fs {

// Accepts only absolute paths. Empty and "." components are dropped while ".." stays as it is, so
// "/a//./b" gives a Unix root with a and b. Bytes that are not UTF-8 are replaced lossily, so a
// conversion back may differ.
util::Result<ProtocolPath> from_local_path(std::filesystem::path const& path) {
    std::string_view const text = path.native();
    if (!text.starts_with('/')) {
        return util::Error{"Protocol paths must be absolute: " + util::to_utf8_lossy(text)};
    }
    ProtocolPath result{Root{Root::Unix{}}, {}};
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view const component = text.substr(start, end - start);
        if (!component.empty() && component != ".") {
            result.components.push_back(util::to_utf8_lossy(component));
        }
        start = end + 1;
    }
    return result;
}

std::filesystem::path to_local_path(ProtocolPath const& path) {
    std::string local;
    if (auto const* windows = std::get_if<Root::Windows>(&path.root.value)) {
        local = "\\\\?\\" + windows->drive + "\\";
    } else {
        local = "/";
    }
    for (auto const& component : path.components) {
        // A component starting with '/' replaces everything built so far, as joining an absolute
        // path does.
        if (component.starts_with('/')) {
            local = component;
            continue;
        }
        // A separator is added only when the text does not already end in one: a Unix root with a
        // and b gives "/a/b".
        if (!local.empty() && !local.ends_with('/')) local.push_back('/');
        local += component;
    }
    return std::filesystem::path{std::move(local)};
}

std::string debug_string(ProtocolPath const& path) {
    std::string out = "ProtocolPath { root: ";
    if (auto const* windows = std::get_if<Root::Windows>(&path.root.value)) {
        out += "Windows { drive: ";
        util::append_debug_quoted(out, windows->drive);
        out += " }";
    } else {
        out += "Unix";
    }
    out += ", components: [";
    // Components are quoted by append_debug_quoted and separated by ", ".
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        if (i > 0) out += ", ";
        util::append_debug_quoted(out, path.components[i]);
    }
    out += "] }";
    return out;
}

}  // namespace fs
