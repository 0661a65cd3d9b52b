#include <gtest/gtest.h>

#include <string>

#include "logging/logging.hpp"

namespace {

TEST(Outside, EscapesEveryKindOfLineBreakAndControlAndKeepsTheRest) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string shown;
    };
    Case const cases[] = {
        {"plain text, \"quotes\" and \\backslashes\\ stay",
         "plain text, \"quotes\" and \\backslashes\\ stay"},
        {"a\nb\rc\td\0e"s, "a\\nb\\rc\\td\\0e"},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
        // C1 controls (NEL among them) and the line and paragraph separators.
        {"x\xc2\x85y\xc2\x9f", "x\\u{85}y\\u{9f}"},
        {"l\xe2\x80\xa8p\xe2\x80\xa9", "l\\u{2028}p\\u{2029}"},
        // Other UTF-8 (and bytes that are not UTF-8) pass as they are.
        {"caf\xc3\xa9 \xe2\x80\xa6 \xc2\xa0 \xff", "caf\xc3\xa9 \xe2\x80\xa6 \xc2\xa0 \xff"},
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(fmt::format("{}", logging::outside(c.text)), c.shown);
    }
}

TEST(Outside, CutTextEndsAtACharacterBoundaryAndGivesItsLength) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string shown;
    };
    Case const cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef... [7 bytes in all]"},
        // "é" is two bytes: a cut in its middle keeps neither.
        {"abcd\xc3\xa9z", 5, "abcd... [7 bytes in all]"},
        // The limit counts the bytes taken, before escaping.
        {"\n\n\n\n", 2, "\\n\\n... [4 bytes in all]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "head ";
        logging::append_outside(out, {c.text, c.limit});
        EXPECT_EQ(out, "head " + c.shown);
    }
    std::string const long_text(10000, 'x');
    EXPECT_EQ(fmt::format("{}", logging::outside_cut(long_text)),
              std::string(4096, 'x') + "... [10000 bytes in all]");
}

}  // namespace
