#pragma once

#include <string_view>

namespace logging {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
/// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace logging
