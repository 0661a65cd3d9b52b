#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/protocol.hpp"
#include "util/debug_text.hpp"
#include "util/error.hpp"

namespace rpc::detail {

/// Appends `text` as a JSON string literal (quotes included). Escapes '"', '\\' and control
/// characters only; everything else, UTF-8 included, is copied as it stands. Long runs that need
/// no escaping (Base64, identifiers) are copied in bulk.
void append_json_string(std::string& out, std::string_view text);

/// The same into a buffer that grows without zeroing: the bytes are copied and checked in one
/// pass.
void append_json_string(TextBuffer& out, std::string_view text);

/// The same without the quotes: what goes between them.
void append_json_string_contents(std::string& out, std::string_view text);
void append_json_string_contents(TextBuffer& out, std::string_view text);

/// Appends the compact JSON text of `value`: no whitespace, object members in their stored order.
/// Non-finite numbers are written as null.
void append_json(std::string& out, boost::json::value const& value);

/// A cheap upper-bound guess of the compact text size of `value`, for reserving buffers.
[[nodiscard]] std::size_t estimate_json_size(boost::json::value const& value) noexcept;

/// `text` between double quotes with '"', '\\' and control characters escaped, as strings are
/// shown in error texts and log lines.
using util::debug_quoted;

/// A member name given more than once in an object of the top level (`parent` empty) or in an
/// object that is the value of the top-level member `parent`.
struct DuplicateKey {
    std::string parent;
    std::string key;
};

/// A parsed document and the duplicate member names found in its first two object levels (the
/// value keeps the last of duplicates).
struct ParsedJson {
    boost::json::value value;
    std::vector<DuplicateKey> duplicates;
};

/// Parses one JSON document (nesting up to 128 levels). The error names the reader's complaint
/// and the byte offset.
[[nodiscard]] util::Result<ParsedJson> parse_json(std::string_view text);

/// True when `parsed` saw member `key` twice directly in the object at `parent` ("" = top level).
[[nodiscard]] bool is_duplicate(ParsedJson const& parsed, std::string_view parent,
                                std::string_view key) noexcept;

}  // namespace rpc::detail
