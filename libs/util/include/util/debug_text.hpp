#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

/// Appends `text` in double quotes as log lines show strings: `"`, `\`, line breaks, tabs and NUL
/// escaped, other control characters as `\u{1b}`; everything else as it is.
void append_debug_quoted(std::string& out, std::string_view text);

/// `text` quoted as `append_debug_quoted` writes it.
[[nodiscard]] std::string debug_quoted(std::string_view text);

/// A list of texts as log lines show it: `["-l", "a b"]`.
[[nodiscard]] std::string debug_quoted_list(std::vector<std::string> const& items);

}  // namespace util
