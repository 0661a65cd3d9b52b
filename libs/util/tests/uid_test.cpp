/*
 * Tests util::Uid. Parsing accepts ASCII text of at most 36 characters, and a failure carries both
 * the input and a message. Equality and formatting follow the text. random yields 20-character
 * strings over a 32-symbol alphabet that stay distinct across 2000 draws and use every symbol.
 */
#include "util/uid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

TEST(Uid, ParsesAsciiUpToCapacity) {
    struct Case {
        std::string input;
        bool ok;
        std::string display;  // of the failure
    };
    // Empty text and control characters such as tab and \x01 are accepted, so only ASCII and
    // length are checked.
    Case const cases[] = {
        {"", true, ""},
        {"abc def\t\x01", true, ""},
        {std::string(36, 'x'), true, ""},
        {std::string(37, 'x'), false,
         "Invalid UID format \"" + std::string(37, 'x') +
             "\": UID should be at most 36 characters long"},
        // Non-ASCII is checked before the length.
        {std::string(36, 'x') + "\xc3\xa9", false,
         "Invalid UID format \"" + std::string(36, 'x') + "\xc3\xa9\": UID should be ASCII string"},
        {"\xc3\xa9", false, "Invalid UID format \"\xc3\xa9\": UID should be ASCII string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = util::Uid::parse(c.input);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed->view(), c.input);
        } else {
            EXPECT_EQ(parsed.error().display(), c.display);
            // A failed parse keeps the rejected input unchanged, next to its message.
            EXPECT_EQ(parsed.error().input, c.input);
        }
    }
}

TEST(Uid, EqualityIsEqualityOfTexts) {
    EXPECT_EQ(util::Uid::parse("ab").value(), util::Uid::parse("ab").value());
    EXPECT_NE(util::Uid::parse("ab").value(), util::Uid::parse("ab ").value());
    // Empty text and a single NUL differ, so comparison counts length rather than stopping at a
    // zero byte.
    EXPECT_NE(util::Uid::parse("").value(), util::Uid::parse(std::string(1, '\0')).value());
    EXPECT_EQ(fmt::format("[{}]", util::Uid::parse("r1").value()), "[r1]");
}

TEST(Uid, RandomIsTwentyCharactersOfTheAlphabetAndDistinct) {
    std::unordered_set<util::Uid> seen;
    int counts[256] = {};
    for (int i = 0; i < 2000; ++i) {
        auto uid = util::Uid::random();
        ASSERT_EQ(uid.size(), 20u);
        for (char c : uid.view()) {
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << uid.view();
            // Casting to unsigned char keeps the index within 0..255 for any char value.
            ++counts[static_cast<unsigned char>(c)];
        }
        seen.insert(uid);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // 40000 draws over 32 symbols: each appears about 1250 times; every one must appear.
    for (char c : std::string_view{"abcdefghijklmnopqrstuvwxyz234567"}) {
        // 900 is well below the expected 1250, so only a missing or badly skewed symbol fails.
        EXPECT_GT(counts[static_cast<unsigned char>(c)], 900) << c;
    }
}

}  // namespace
