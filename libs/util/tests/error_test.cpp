/*
 * Checks how util::Error renders its chain of contexts. report puts the outermost message first,
 * then a "Caused by:" block, unnumbered for one cause and indexed from 0 for more. shown_report
 * also escapes control characters inside each message and cuts each one to a byte limit. Further
 * cases cover OS codes staying on the innermost error and Result::value throwing the full report.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Each context call adds a new outer message, so the last context given is printed first.
TEST(Error, ReportListsCausesFromTheOutermost) {
    struct Case {
        util::Error error;
        std::string_view report;
    };
    Case const cases[] = {
        {util::Error{"plain"}, "plain"},
        {util::Error{"inner"}.context("outer"), "outer\n\nCaused by:\n    inner"},
        {util::Error{"a"}.context("b").context("c"), "c\n\nCaused by:\n    0: b\n    1: a"},
        // Continuation lines of a single cause are indented by four spaces.
        {util::Error{"line1\nline2"}.context("outer"), "outer\n\nCaused by:\n    line1\n    line2"},
        // ... and by seven when causes are numbered.
        {util::Error{"x\ny"}.context("m").context("top"),
         "top\n\nCaused by:\n    0: m\n    1: x\n       y"},
        // The outer message itself is not indented.
        {util::Error{"multi\nline"}, "multi\nline"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(c.error.report(), c.report);
    }
}

TEST(Error, ShownReportKeepsItsOwnLinesAndEscapesAndCutsEachMessage) {
    struct Case {
        util::Error error;
        std::size_t limit;
        std::string_view shown;
    };
    Case const cases[] = {
        {util::Error{"path: /a\nb"}, 100, "path: /a\\nb"},
        {util::Error{"x\ny"}.context("path: /t\r"), 100, "path: /t\\r\n\nCaused by:\n    x\\ny"},
        {util::Error{"a"}.context("b\x1b").context("c"), 100,
         "c\n\nCaused by:\n    0: b\\u{1b}\n    1: a"},
        {util::Error{"0123456789"}.context("outer"), 4,
         "oute... [5 bytes in all]\n\nCaused by:\n    0123... [10 bytes in all]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.error.shown_report(c.limit), c.shown);
    }
}

// The chain is top, then c0 through c10: eleven causes indexed 0 to 10. Indices are right-aligned
// to the widest one, so "9:" gets one more leading space than "10:".
TEST(Error, ElevenCausesKeepTheIndexRightAligned) {
    util::Error e{"c10"};
    for (int i = 9; i >= 0; --i) e = e.context("c" + std::to_string(i));
    e = e.context("top");
    EXPECT_NE(e.report().find("\n    9: c9\n   10: c10"), std::string::npos) << e.report();
}

// context wraps without an OS code of its own, so only innermost() reports ENOENT; the message
// pairs the system text with the numeric code.
TEST(Error, OsErrorsCarryTheirCodeAndTheSystemText) {
    auto e = util::Error::from_os(ENOENT).context("path: /x");
    EXPECT_EQ(e.innermost().os_code(), ENOENT);
    EXPECT_EQ(e.innermost().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(e.os_code().has_value());
    EXPECT_EQ(e.message(), "path: /x");
    auto kind = util::Error::io_kind(EEXIST, "entity already exists");
    EXPECT_EQ(kind.os_code(), EEXIST);
    EXPECT_EQ(kind.message(), "entity already exists");
}

// The thrown FatalError's what() is the same text that report() gives.
TEST(Error, ValueOfAFailedResultThrowsTheReport) {
    util::Result<int> r = util::Error{"inner"}.context("outer");
    try {
        (void)r.value();
        FAIL() << "no exception";
    } catch (util::FatalError const& e) {
        EXPECT_STREQ(e.what(), "outer\n\nCaused by:\n    inner");
    }
}

}  // namespace
