#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace server {

/// The SHA-256 digest of the connection token. The daemon keeps only the digest, and compares
/// digests, so the comparison takes the same time whatever the offered token.
using TokenDigest = std::array<unsigned char, 32>;

/// Reads the connection token from `path`: the file's text without the line break and blanks
/// that end it. Errors: the file cannot be opened or read, is not a regular file, is readable by
/// its group or by others ("... is readable by other users (mode 0644); allow its owner only, as
/// with chmod 600"), is larger than 4096 bytes, or holds no token. Blocking; any thread.
[[nodiscard]] util::Result<TokenDigest> read_connection_token(std::filesystem::path const& path);

/// The digest of `token`.
[[nodiscard]] TokenDigest token_digest(std::string_view token);

/// The token of an "Authorization" header value of the form "Bearer <token>" (the scheme in any
/// case, blanks around the token ignored); nothing for any other value.
[[nodiscard]] std::optional<std::string_view> bearer_token(std::string_view authorization);

/// The value of the first query parameter "token" of a request target such as
/// "/?token=abc&x=1", percent-decoded; nothing when there is none.
[[nodiscard]] std::optional<std::string> query_token(std::string_view target);

/// True when `offered` is the token whose digest is `expected`, in time that does not depend on
/// where the two differ.
[[nodiscard]] bool token_matches(TokenDigest const& expected, std::string_view offered);

}  // namespace server
