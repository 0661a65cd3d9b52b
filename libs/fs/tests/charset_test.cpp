/*
 * Tests the charset detector on whole contents and on contents fed in pieces. A table of small
 * contents fixes the expected answers. Other tests check that any two cut points, single-byte
 * feeds or random chunks give the same answer as one call on all bytes. A reference function
 * restates the decision with an index, and random contents over a chosen alphabet are checked
 * against it. Results are compared as text from describe, so a mismatch prints readably.
 */
#include "fs/charset.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

fs::DetectedCharset charset(std::string name) {
    return {fs::DetectedCharset::Charset{std::move(name)}};
}
fs::DetectedCharset binary() { return {fs::DetectedCharset::Binary{}}; }
// Uses the same fallback name that every detector below is given, so an expected Unknown compares
// equal.
fs::DetectedCharset unknown() { return {fs::DetectedCharset::Unknown{"fallback"}}; }

// Turns a result into text such as "Charset UTF-8" or "Unknown fallback", giving EXPECT_EQ a value
// that compares and prints.
std::string describe(fs::DetectedCharset const& d) {
    if (std::holds_alternative<fs::DetectedCharset::Binary>(d.value)) return "Binary";
    if (auto const* c = std::get_if<fs::DetectedCharset::Charset>(&d.value))
        return "Charset " + c->name;
    return "Unknown " + std::get<fs::DetectedCharset::Unknown>(d.value).fallback_charset;
}

std::span<std::byte const> span_of(Bytes const& bytes) { return std::as_bytes(std::span{bytes}); }

fs::DetectedCharset whole(Bytes const& bytes) {
    return fs::detect_charset(span_of(bytes), "fallback");
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Case {
    char const* name;
    Bytes content;
    fs::DetectedCharset expected;
};

std::vector<Case> const& cases() {
    // A complete mark decides regardless of what follows, while a mark cut short is judged as
    // ordinary bytes. For example, EF BB is a three-byte lead with only one continuation and gives
    // Unknown, and a lone 00 is Binary.
    static std::vector<Case> const table = {
        {"empty", {}, charset("UTF-8")},
        {"only the UTF-8 mark", {0xEF, 0xBB, 0xBF}, charset("UTF-8")},
        {"UTF-8 mark before invalid bytes", {0xEF, 0xBB, 0xBF, 0xFF, 0x00}, charset("UTF-8")},
        {"UTF-16LE mark alone", {0xFF, 0xFE}, charset("UTF-16LE")},
        {"UTF-16LE mark and one zero", {0xFF, 0xFE, 0x00}, charset("UTF-16LE")},
        {"UTF-16LE mark and a letter", {0xFF, 0xFE, 0x41, 0x00}, charset("UTF-16LE")},
        {"UTF-32LE mark", {0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}, charset("UTF-32LE")},
        {"UTF-32LE mark alone", {0xFF, 0xFE, 0x00, 0x00}, charset("UTF-32LE")},
        {"UTF-32BE mark", {0x00, 0x00, 0xFE, 0xFF}, charset("UTF-32BE")},
        {"UTF-32BE mark cut short is binary", {0x00, 0x00, 0xFE}, binary()},
        {"UTF-16BE mark", {0xFE, 0xFF, 0x00, 0x41}, charset("UTF-16BE")},
        {"UTF-8 mark cut short is invalid", {0xEF, 0xBB}, unknown()},
        {"ASCII with tabs and line ends", text("a\tb\r\nc\n"), charset("UTF-8")},
        {"ASCII with a zero byte", text(std::string("abc\0def", 7)), binary()},
        {"ASCII with escape", text("a\x1b[0m"), charset("UTF-8")},
        {"byte 0x08 is binary", text("ab\x08"), binary()},
        {"Latin-1 e acute before a letter", {0x63, 0x61, 0x66, 0xE9, 0x73}, unknown()},
        {"four-byte character", {0xF0, 0x9F, 0x98, 0x80}, charset("UTF-8")},
        {"four-byte character and line feed", {0xF0, 0x9F, 0x98, 0x80, 0x0A}, charset("UTF-8")},
        {"lead byte at the end", {0x61, 0xC3}, unknown()},
        {"three-byte sequence cut by the end", {0xE2, 0x82}, unknown()},
        {"invalid byte before a zero byte", {0x61, 0xFF, 0x61, 0x00}, unknown()},
        {"zero byte before an invalid byte", {0x61, 0x00, 0xFF}, binary()},
        {"zero byte as a continuation is invalid", {0xC3, 0x00}, unknown()},
        {"continuation byte where a character starts", {0x80, 0x41}, unknown()},
        {"overlong form passes", {0xC0, 0x80}, charset("UTF-8")},
        {"lead 0xF7 passes", {0xF7, 0xBF, 0xBF, 0xBF}, charset("UTF-8")},
        {"lead 0xF8 is invalid", {0xF8, 0x80, 0x80, 0x80}, unknown()},
        {"two-byte characters", text("\xC3\xA9t\xC3\xA9"), charset("UTF-8")},
    };
    return table;
}

TEST(Charset, WholeContentAnswers) {
    for (auto const& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(whole(c.content)), describe(c.expected));
    }
}

// Every way of cutting the content into two or three chunks gives the whole-content answer.
TEST(Charset, EverySplitPointGivesTheWholeAnswer) {
    // Copies the table and adds a long case plus one with mark bytes after text, which count only
    // at the start, so the invalid FF gives Unknown.
    auto extra = cases();
    extra.push_back(
        {"long mixed", text("x\xE2\x82\xAC y \xF0\x9F\x98\x80 z\xC3\xA9!"), charset("UTF-8")});
    extra.push_back({"marks after text", text("ab\xFF\xFE"), unknown()});
    for (auto const& c : extra) {
        SCOPED_TRACE(c.name);
        auto const bytes = span_of(c.content);
        // i and j run over every position, both ends included, so empty chunks are fed too. n
        // bytes give (n+1)(n+2)/2 splits, for example 45 for 8 bytes.
        for (std::size_t i = 0; i <= bytes.size(); ++i) {
            for (std::size_t j = i; j <= bytes.size(); ++j) {
                SCOPED_TRACE(testing::Message() << "cuts at " << i << " and " << j);
                fs::CharsetDetector detector{"fallback"};
                detector.feed(bytes.subspan(0, i));
                detector.feed(bytes.subspan(i, j - i));
                detector.feed(bytes.subspan(j));
                EXPECT_EQ(describe(std::move(detector).finish()), describe(c.expected));
            }
        }
    }
}

TEST(Charset, MarkNeedsFourBytesEvenFedOneByOne) {
    fs::CharsetDetector detector{"fallback"};
    Bytes const mark{0xFF, 0xFE, 0x00, 0x00};
    // feed returns true once the answer is settled. After three bytes the input could still be the
    // two-byte UTF-16LE mark or the longer UTF-32LE one, so nothing is decided yet.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(detector.feed(span_of(mark).subspan(i, 1))) << "decided after byte " << i;
    }
    // The fourth byte completes the mark; nothing later is looked at.
    EXPECT_TRUE(detector.feed(span_of(mark).subspan(3, 1)));
    // A feed after the decision still returns true and leaves the answer unchanged.
    EXPECT_TRUE(detector.feed(span_of(Bytes{0x00})));
    EXPECT_EQ(describe(std::move(detector).finish()), "Charset UTF-32LE");
}

TEST(Charset, DecisiveByteBeyondTheFirstChunkAndSequenceAcrossChunks) {
    constexpr std::size_t kChunk = 64 * 1024;
    // A euro sign split over the chunk border, then a zero byte far in the second chunk.
    Bytes content(kChunk - 1, 'a');
    for (std::uint8_t b : {0xE2, 0x82, 0xAC}) content.push_back(b);
    content.resize(content.size() + 1000, 'b');
    content.push_back(0x00);
    content.resize(3 * kChunk, 'c');

    fs::CharsetDetector detector{"fallback"};
    // The first chunk ends inside a sequence and holds no decisive byte, so it returns false.
    EXPECT_FALSE(detector.feed(span_of(content).subspan(0, kChunk)));
    EXPECT_TRUE(detector.feed(span_of(content).subspan(kChunk, kChunk)));
    EXPECT_EQ(describe(std::move(detector).finish()), "Binary");
    EXPECT_EQ(describe(whole(content)), "Binary");

    // The same border with a broken sequence: its missing continuation is in the next chunk.
    content[kChunk + 1] = 'x';
    fs::CharsetDetector broken{"fallback"};
    EXPECT_FALSE(broken.feed(span_of(content).subspan(0, kChunk)));
    EXPECT_TRUE(broken.feed(span_of(content).subspan(kChunk, kChunk)));
    EXPECT_EQ(describe(std::move(broken).finish()), "Unknown fallback");
}

// The procedure as stated for a whole content, read with an index: each lead byte looks at the
// following bytes, taken as 0 beyond the end.
fs::DetectedCharset reference(Bytes const& b) {
    std::size_t const n = b.size();
    // Positions past the end read as 0, which is not a continuation byte, so a sequence cut by the
    // end fails as invalid.
    auto at = [&](std::size_t k) -> std::uint8_t { return k < n ? b[k] : 0; };
    auto starts = [&](Bytes const& mark) {
        return n >= mark.size() && std::equal(mark.begin(), mark.end(), b.begin());
    };
    if (n == 0) return charset("UTF-8");
    if (starts({0xEF, 0xBB, 0xBF})) return charset("UTF-8");
    // The four-byte mark is tested before the two-byte mark it begins with; otherwise every
    // UTF-32LE mark would be answered as UTF-16LE.
    if (starts({0xFF, 0xFE, 0x00, 0x00})) return charset("UTF-32LE");
    if (starts({0x00, 0x00, 0xFE, 0xFF})) return charset("UTF-32BE");
    if (starts({0xFF, 0xFE})) return charset("UTF-16LE");
    if (starts({0xFE, 0xFF})) return charset("UTF-16BE");
    auto cont = [&](std::size_t k) { return at(k) >= 0x80 && at(k) <= 0xBF; };
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t const c = b[i];
        // Bytes 0x00 to 0x08 are binary, but only where a character starts. The same byte in a
        // continuation position fails cont and gives Unknown, and whichever problem comes first
        // decides.
        if (c <= 0x08) return binary();
        if (c <= 0x7F) {
            i += 1;
        } else if (c >= 0xC0 && c <= 0xDF) {
            if (!cont(i + 1)) return unknown();
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(i + 1) || !cont(i + 2)) return unknown();
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF7) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return unknown();
            i += 4;
        } else {
            return unknown();
        }
    }
    return charset("UTF-8");
}

TEST(Charset, RandomContentsMatchTheIndexedProcedureInRandomChunks) {
    // Bytes that matter to the decision, so that short random strings hit every branch.
    std::uint8_t const alphabet[] = {0x00, 0x08, 0x09, 0x41, 0x7F, 0x80, 0xBF, 0xC3,
                                     0xE2, 0xEF, 0xBB, 0xF0, 0xF7, 0xF8, 0xFE, 0xFF};
    // A fixed seed gives every run the same contents, so a failure reproduces.
    std::mt19937 rng{12345};
    for (int round = 0; round < 50000; ++round) {
        // Content lengths run from 0 to 8.
        Bytes content(rng() % 9);
        for (auto& b : content) b = alphabet[rng() % std::size(alphabet)];
        auto const expected = describe(reference(content));
        fs::CharsetDetector detector{"fallback"};
        std::size_t pos = 0;
        while (pos < content.size()) {
            // Chunk lengths run from 0 to 3, capped at the bytes left, so zero-length feeds occur
            // as well.
            std::size_t const len = std::min<std::size_t>(rng() % 4, content.size() - pos);
            detector.feed(span_of(content).subspan(pos, len));
            pos += len;
        }
        auto const got = describe(std::move(detector).finish());
        // FAIL ends the test at the first mismatch and prints the content in hex with both
        // answers.
        if (got != expected) {
            std::string hex;
            for (auto b : content) hex += fmt::format("{:02X} ", b);
            FAIL() << "content " << hex << ": got " << got << ", expected " << expected;
        }
    }
}

}  // namespace
