/*
 * Tests level-config parsing, reading of the environment variable, and UTF-8 validation. Each test
 * runs a table of cases in a loop, and SCOPED_TRACE names the input of any failing case.
 * ScopedLevelVariable sets or clears the variable for one case and then restores the previous
 * value, so no case sees another's setting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "logging/logging.hpp"
#include "utf8.hpp"

namespace {
using logging::Level;
using logging::LevelConfig;

// Sets the log-level variable for one test and restores what was there.
class ScopedLevelVariable {
public:
    explicit ScopedLevelVariable(char const* value) {
        // The old value is copied into a string because the setenv or unsetenv that follows may
        // invalidate the pointer getenv returned.
        if (char const* old = std::getenv(logging::kLevelVariable)) saved_ = old;
        if (value != nullptr) {
            ::setenv(logging::kLevelVariable, value, 1);
        } else {
            ::unsetenv(logging::kLevelVariable);
        }
    }
    ~ScopedLevelVariable() {
        // A variable that was absent before is removed again rather than set to an empty value.
        if (saved_) {
            ::setenv(logging::kLevelVariable, saved_->c_str(), 1);
        } else {
            ::unsetenv(logging::kLevelVariable);
        }
    }

private:
    // Empty when the variable was unset, which is distinct from a saved empty string.
    std::optional<std::string> saved_;
};

TEST(LevelConfig, ParsesDirectivesAndSkipsMalformedOnes) {
    struct Case {
        std::string_view text;
        LevelConfig expected;
    };
    // Among the cases, "off", "rpc=" and "=" give an empty config, and "a=b=c" splits into three
    // parts and is skipped. Because directives are not trimmed, " info" matches nothing. In "info
    // ,rpc =trace", "info " fails, while the path "rpc " is kept with its space, since paths are
    // not checked at this stage.
    Case const cases[] = {
        {"", {}},
        {"debug,rpc=trace", {Level::Debug, {{"rpc", Level::Trace}}}},
        {"INFO", {Level::Info, {}}},
        {"TrAcE", {Level::Trace, {}}},
        {"off", {}},
        {"a=b=c", {}},
        {"rpc=", {}},
        {"=", {}},
        {"rpc=off,warn", {Level::Warn, {}}},
        {"warn,error", {Level::Error, {}}},
        {"rpc=debug,rpc=warn", {std::nullopt, {{"rpc", Level::Warn}}}},
        {"rpc::socket=Debug,apis=ERROR",
         {std::nullopt, {{"rpc::socket", Level::Debug}, {"apis", Level::Error}}}},
        // Directives are not trimmed.
        {" info", {}},
        {"info ,rpc =trace", {std::nullopt, {{"rpc ", Level::Trace}}}},
        {",,debug,", {Level::Debug, {}}},
        {"verbose,rpc=loud,info", {Level::Info, {}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("\"{}\"", c.text));
        EXPECT_EQ(logging::parse_level_config(c.text), c.expected);
    }
}

TEST(LevelConfig, DefaultAllowsErrorOnly) {
    EXPECT_EQ(logging::default_level_config(), (LevelConfig{Level::Error, {}}));
}

TEST(LevelConfig, ReadsTheVariable) {
    struct Case {
        char const* value;  // null: unset
        std::optional<LevelConfig> expected;
    };
    // The "" case expects an empty config rather than nothing, which separates set-but-empty from
    // unset. "info\xff" fails the UTF-8 check, and the last case shows a non-ASCII module path
    // accepted as it is.
    Case const cases[] = {
        {nullptr, std::nullopt},
        {"", LevelConfig{}},
        {"debug,rpc=trace", LevelConfig{Level::Debug, {{"rpc", Level::Trace}}}},
        {"info\xff", std::nullopt},  // not UTF-8
        {"rpc=trace,\xc3\xa9=info",
         LevelConfig{std::nullopt, {{"rpc", Level::Trace}, {"\xc3\xa9", Level::Info}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        // Declared inside the loop, so the variable is restored at the end of every case.
        ScopedLevelVariable const variable{c.value};
        EXPECT_EQ(logging::read_level_config(), c.expected);
    }
}

TEST(Utf8, RejectsMalformedSequences) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // Each invalid case breaks one rule: a lead byte that is never valid, a truncated sequence,
    // overlong two- and three-byte forms, a surrogate, a value above U+10FFFF, a third byte that
    // is not a continuation byte, and a stray continuation byte.
    Case const cases[] = {
        {"plain", true},
        {"\xc3\xa9", true},          // U+00E9
        {"\xe2\x82\xac", true},      // U+20AC
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xff", false},
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x28\xa1", false},      // bad continuation
        {"a\x80", false},             // stray continuation
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string{c.text}));
        EXPECT_EQ(logging::is_valid_utf8(c.text), c.valid);
    }
}

}  // namespace
