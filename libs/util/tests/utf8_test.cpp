/*
 * Tests util::to_utf8_lossy and util::is_valid_utf8. Valid text passes through unchanged, and
 * invalid bytes become U+FFFD, encoded as EF BF BD.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    Case const cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"a\xE9"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated three-byte sequence is one replacement, the following byte stays.
        {"\xE2\x82"
         "a",
         "\xEF\xBF\xBD"
         "a"},
        {"end\xE2\x82", "end\xEF\xBF\xBD"},
        // Overlong forms and surrogates are invalid byte by byte.
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (auto const& c : cases) {
        // PrintToString escapes the raw bytes so a failing case is readable in the trace.
        SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
        EXPECT_EQ(util::to_utf8_lossy(c.input), c.output);
        // Input is valid exactly when the lossy conversion leaves it unchanged, so one table
        // checks both functions.
        EXPECT_EQ(util::is_valid_utf8(c.input), c.input == c.output);
    }
}

}  // namespace
