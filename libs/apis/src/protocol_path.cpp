/*
 * Converts between local filesystem paths and the protocol's form of a path, which is a root plus
 * a list of component strings, and renders that form as a readable debug string. from_local_path
 * accepts only absolute Unix paths, splits them at slashes and turns each byte component into
 * UTF-8, replacing bytes that are not valid. to_local_path goes the other way: it starts from the
 * root's prefix and joins the components with '/'. debug_string quotes each string through
 * append_debug_quoted, so control bytes show up as escapes and not as raw characters.
 */
#include "apis/protocol_path.hpp"

#include <string_view>

#include "util/utf8.hpp"

namespace apis {
namespace {

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char const c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                // The cast to unsigned char matters because a plain char may be signed. Without
                // it, bytes from 0x80 up would read as negative, pass the < 0x20 test and be
                // escaped byte by byte.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}",
                                       static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

util::Result<ProtocolPath> from_local_path(std::filesystem::path const& path) {
    std::string_view const text = path.native();
    // Only a leading '/' counts as absolute, so an empty or relative path is rejected, and the
    // error message quotes the path.
    if (!text.starts_with('/')) {
        return util::Error{"Protocol paths must be absolute: " + util::to_utf8_lossy(text)};
    }
    // The root is always Unix here. A Windows root never comes out of this function.
    ProtocolPath result{Root{Root::Unix{}}, {}};
    std::size_t start = 0;
    // Splits at each '/'. The leading slash, doubled slashes and a trailing slash each produce an
    // empty piece, and empty pieces are skipped along with "." pieces; ".." is kept. For example,
    // "/a//./b/" gives ["a", "b"], and the loop stops once start reaches the size, 8.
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
        // A component that begins with '/' throws away everything built so far and starts the path
        // again from that component.
        if (component.starts_with('/')) {
            local = component;
            continue;
        }
        // A '/' is added only when the path does not already end in one. With a Unix root and
        // ["a", "b"], the path grows "/" → "/a" → "/a/b".
        if (!local.empty() && !local.ends_with('/')) local.push_back('/');
        local += component;
    }
    return std::filesystem::path{std::move(local)};
}

// Produces text such as ProtocolPath { root: Unix, components: ["a", "b"] }, with each string
// quoted and escaped by append_debug_quoted.
std::string debug_string(ProtocolPath const& path) {
    std::string out = "ProtocolPath { root: ";
    if (auto const* windows = std::get_if<Root::Windows>(&path.root.value)) {
        out += "Windows { drive: ";
        append_debug_quoted(out, windows->drive);
        out += " }";
    } else {
        out += "Unix";
    }
    out += ", components: [";
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug_quoted(out, path.components[i]);
    }
    out += "] }";
    return out;
}

}  // namespace apis
