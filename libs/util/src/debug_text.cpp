/*
 * Renders text as a double-quoted literal for messages. append_debug_quoted does the escaping into
 * a caller's string, and debug_quoted and debug_quoted_list wrap it for one text or for a
 * bracketed, comma-separated list.
 */
#include "util/debug_text.hpp"

#include <fmt/format.h>

namespace util {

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

std::string debug_quoted(std::string_view text) {
    std::string out;
    // Room for the two quotes only; each escape grows the string further.
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

std::string debug_quoted_list(std::vector<std::string> const& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug_quoted(out, items[i]);
    }
    out += ']';
    return out;
}

}  // namespace util
