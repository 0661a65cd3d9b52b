/*
 * Reads a connection token from a file and keeps only its SHA-256 digest, then checks the tokens
 * offered in WebSocket handshakes against that digest. read_connection_token runs once at start-up
 * and returns the digest, not the token text. For each handshake, bearer_token and query_token
 * pull a candidate token out of an Authorization value or a request target. token_matches then
 * hashes that candidate and compares the two digests in constant time.
 */
#include "server/access_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "util/unique_fd.hpp"

namespace server {
namespace {

// Larger files are refused; the read buffer below is one byte longer so that an oversized file can
// be told apart from one of exactly this size.
constexpr std::size_t kMaxTokenFileBytes = 4096;

// Returns the value of one hexadecimal digit in either letter case, or -1 for any other character.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "a%4" the '%' at index 1 gives 1 + 2 = 3, which
        // is not below the size 3, so the '%' is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int const high = hex_digit(text[i + 1]);
            int const low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // For example "%2f" gives 2 * 16 + 15 = 47, which is '/'.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips spaces, tabs and line breaks from both ends; a text made only of blanks becomes empty.
std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

TokenDigest token_digest(std::string_view token) {
    TokenDigest digest{};
    SHA256(reinterpret_cast<unsigned char const*>(token.data()), token.size(), digest.data());
    return digest;
}

util::Result<TokenDigest> read_connection_token(std::filesystem::path const& path) {
    auto const shown = path.string();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file check below then rejects it.
    util::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (!file) return util::Error::from_os(errno).context("cannot open " + shown);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return util::Error::from_os(errno).context(shown);
    if (!S_ISREG(st.st_mode)) return util::Error{shown + " is not a regular file"};
    // Any group or other read bit fails the check; a file with mode 0644 is reported as "mode
    // 0644".
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return util::Error{fmt::format(
            "{} is readable by other users (mode {:04o}); allow its owner only, as with chmod 600",
            shown, st.st_mode & 07777)};
    }
    // Reads at most 4097 bytes, looping over short reads and retrying on EINTR; filling the whole
    // buffer means the file exceeds the limit.
    std::string text(kMaxTokenFileBytes + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        ssize_t const n = ::read(file.get(), text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::Error::from_os(errno).context("cannot read " + shown);
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > kMaxTokenFileBytes) {
        return util::Error{fmt::format("{} is larger than {} bytes", shown, kMaxTokenFileBytes)};
    }
    // Surrounding blanks, such as a trailing newline, are not part of the token.
    auto const token = trimmed(std::string_view{text}.substr(0, size));
    if (token.empty()) return util::Error{shown + " holds no token"};
    auto digest = token_digest(token);
    // Wipes the whole buffer, not just the token bytes, once the digest is taken.
    OPENSSL_cleanse(text.data(), text.size());
    return digest;
}

// Accepts the scheme "Bearer" in any letter case, followed by at least one blank. "bearer abc"
// gives "abc"; "Bearerabc" and a bare "Bearer" give nothing. A returned token is never empty,
// because the value is trimmed and something follows the blank.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
    constexpr std::string_view kScheme = "bearer";
    auto const value = trimmed(authorization);
    if (value.size() <= kScheme.size() || !is_blank(value[kScheme.size()])) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return std::nullopt;
    }
    return trimmed(value.substr(kScheme.size()));
}

// Takes the first pair that starts with "token=", ignores any fragment, and percent-decodes the
// value. "/?a=1&token=x%2B" gives "x+"; a bare "token" without '=' does not match.
std::optional<std::string> query_token(std::string_view target) {
    auto const question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    auto query = target.substr(question + 1);
    if (auto const fragment = query.find('#'); fragment != std::string_view::npos) {
        query = query.substr(0, fragment);
    }
    while (!query.empty()) {
        auto const end = query.find('&');
        auto const pair = query.substr(0, end);
        if (pair.starts_with("token=")) return percent_decoded(pair.substr(6));
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Hashing the offered token first gives two digests of equal length, and CRYPTO_memcmp compares
// them without stopping early at the first difference.
bool token_matches(TokenDigest const& expected, std::string_view offered) {
    auto const digest = token_digest(offered);
    return CRYPTO_memcmp(expected.data(), digest.data(), digest.size()) == 0;
}

}  // namespace server
