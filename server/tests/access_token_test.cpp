/*
 * Unit tests of the access-token helpers: taking a token from a Bearer Authorization header or
 * from the query of a request target, matching a candidate against a stored digest, and reading
 * the token from a file that only its owner may read. Each table-driven loop uses SCOPED_TRACE, so
 * a failing row names its input.
 */
#include "server/access_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

TEST(AccessToken, TheTokenIsTakenFromABearerHeaderOrTheQuery) {
    struct Case {
        std::string_view authorization;
        std::optional<std::string_view> token;
    };
    // The scheme is matched without regard to case, spaces or a tab may follow it, and the whole
    // value is trimmed; a scheme with no separated token after it, or another scheme, yields no
    // token.
    Case const bearer_cases[] = {
        {"Bearer abc", "abc"},
        {"  BEARER   abc  ", "abc"},
        {"Bearer\tabc", "abc"},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : bearer_cases) {
        SCOPED_TRACE(c.authorization);
        EXPECT_EQ(server::bearer_token(c.authorization), c.token);
    }

    struct QueryCase {
        std::string_view target;
        std::optional<std::string> token;
    };
    // Only a parameter named exactly token counts, and the first one wins; its value is
    // percent-decoded, a malformed escape is kept as written, an empty value is an empty token
    // rather than none, and the fragment after # is not searched.
    QueryCase const query_cases[] = {
        {"/?token=abc", "abc"},
        {"/x?a=1&token=a%2Fb%2bc&token=second", "a/b+c"},
        {"/?token=", ""},
        {"/?token=50%", "50%"},
        {"/?token=%zz%4", "%zz%4"},
        {"/?token=abc#token=x", "abc"},
        {"/?mytoken=abc", std::nullopt},
        {"/token=abc", std::nullopt},
        {"/", std::nullopt},
    };
    for (auto const& c : query_cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(server::query_token(c.target), c.token);
    }
}

TEST(AccessToken, OnlyTheWholeTokenMatches) {
    // A prefix, a trailing space, a change of case and the empty string all fail to match.
    auto const digest = server::token_digest("correct horse");
    EXPECT_TRUE(server::token_matches(digest, "correct horse"));
    for (std::string_view wrong : {"correct hors", "correct horse ", "Correct horse", ""}) {
        EXPECT_FALSE(server::token_matches(digest, wrong)) << wrong;
    }
}

TEST(AccessToken, TheFileHoldsTheTokenAndOnlyItsOwnerMayReadIt) {
    test_support::TempDir dir;
    auto const file = dir / "token";
    auto write = [&](std::string const& text, ::mode_t mode) {
        std::ofstream{file, std::ios::trunc} << text;
        ::chmod(file.c_str(), mode);
    };
    // Surrounding spaces and the CRLF ending are stripped before the digest is taken, so the
    // stored token is t0ken.
    write("  t0ken \r\n", 0600);
    auto digest = server::read_connection_token(file);
    ASSERT_TRUE(digest) << digest.error().report();
    EXPECT_TRUE(server::token_matches(*digest, "t0ken"));

    struct Case {
        std::string text;
        ::mode_t mode;
        std::string error;
    };
    // A read bit for group or others is refused, a lone newline trims to no token, and 4097 bytes
    // is one past the size limit.
    Case const cases[] = {
        {"t0ken", 0604, "is readable by other users (mode 0604)"},
        {"t0ken", 0640, "is readable by other users (mode 0640)"},
        {"\n", 0600, "holds no token"},
        {std::string(4097, 'x'), 0600, "is larger than 4096 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        write(c.text, c.mode);
        auto read = server::read_connection_token(file);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().report().find(c.error), std::string::npos) << read.error().report();
    }
    // A missing path and a directory are both rejected.
    EXPECT_FALSE(server::read_connection_token(dir / "missing"));
    EXPECT_FALSE(server::read_connection_token(dir.path()));
}

}  // namespace
