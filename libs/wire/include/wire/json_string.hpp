#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text of JSON strings, byte by byte: finding what must be escaped on the way out, what stops
// a plain run on the way in, and unescaping. Long runs without such bytes (Base64, identifiers)
// are scanned sixteen bytes at a time, 32 where the CPU has AVX2.

namespace wire {

/// Position of the first byte at or after `from` that a JSON string must escape ('"', '\\' or a
/// control character), or `text.size()`.
[[nodiscard]] std::size_t find_json_escape(std::string_view text, std::size_t from = 0) noexcept;

/// Copies [src, end) to `dst` up to the first byte that a JSON string must escape and returns how
/// many bytes it copied: the scan and the copy in one pass. `dst` has room for all of [src, end);
/// bytes past the returned count may have been written too.
[[nodiscard]] std::size_t copy_json_unescaped(char* dst, char const* src, char const* end) noexcept;

/// Writes the escape sequence of `c` (a byte that needs one: `\"`, `\\`, `\n`, ..., `\u001f`) at
/// `out`, which has room for six bytes, and returns its length.
std::size_t write_json_escape(char* out, unsigned char c) noexcept;

/// Position of the first '"', '\\', control character or byte >= 0x80 in [p, end), or `end`: the
/// end of a run that stands for itself inside a JSON string.
[[nodiscard]] char const* find_string_stop(char const* p, char const* end) noexcept;

/// True when `text` stands for itself between the quotes of a JSON string: it holds no '"', '\\',
/// control character or byte >= 0x80 (Base64, say).
[[nodiscard]] bool is_plain_string_text(std::string_view text) noexcept;

/// Copies [src, end) to `dst` up to the first byte that cannot stand for itself in a JSON string
/// (as `is_plain_string_text`) and returns how many bytes it copied, in one pass. `dst` has room
/// for all of [src, end); bytes past the returned count may have been written too.
[[nodiscard]] std::size_t copy_plain_string_text(char* dst, char const* src,
                                                 char const* end) noexcept;

/// Reads the rest of a JSON string literal whose opening quote stands just before `p`, appending
/// its unescaped text to `out`, and returns the position after the closing quote. Runs without
/// escapes are copied whole. Returns nullptr, with `out` holding some unspecified text, for
/// anything that it leaves to a full parser: a missing closing quote, a control character, a byte
/// >= 0x80, a malformed escape or a `\u` escape of a lone surrogate. What it accepts, a JSON
/// parser accepts with the same text.
[[nodiscard]] char const* read_plain_string(char const* p, char const* end, std::string& out);

}  // namespace wire
