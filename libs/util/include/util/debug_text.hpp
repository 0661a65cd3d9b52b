#pragma once

#include <string>
#include <string_view>

namespace util {

/// Appends `text` in double quotes as log lines show strings: `"`, `\`, line breaks, tabs and NUL
/// escaped, other control characters as `\u{1b}`; everything else as it is.
void append_debug_quoted(std::string& out, std::string_view text);

/// `text` quoted as `append_debug_quoted` writes it.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace util
