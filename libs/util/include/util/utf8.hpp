#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace util {

/// `bytes` as UTF-8 text: valid UTF-8 is copied unchanged; every maximal ill-formed subsequence
/// (an invalid byte, a truncated sequence, an overlong form, a surrogate or a code point beyond
/// U+10FFFF) becomes one U+FFFD REPLACEMENT CHARACTER. Pure; any thread.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

/// A local path as text for messages and log lines: its bytes through `to_utf8_lossy`.
[[nodiscard]] std::string display(std::filesystem::path const& path);

}  // namespace util
