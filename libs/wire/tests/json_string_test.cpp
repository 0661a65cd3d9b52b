#include "wire/json_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every stop byte at every position of runs long enough for each scanning width (eight bytes,
// sixteen, 32 with AVX2) is found where it stands, and the copying scans copy exactly the run.
TEST(JsonString, ScannersStopAtTheFirstSpecialByteWhereverItStands) {
    struct Byte {
        char c;
        bool escaped;  // must be escaped on the way out
        bool stops;    // cannot stand for itself on the way in
    };
    Byte const bytes[] = {{'"', true, true},    {'\\', true, true},     {'\n', true, true},
                          {'\x1f', true, true}, {'\x7f', false, false}, {'\x80', false, true},
                          {'\xff', false, true}};
    for (auto const& b : bytes) {
        for (std::size_t size : {1u, 7u, 15u, 31u, 33u, 64u, 127u, 130u, 300u}) {
            for (std::size_t at = 0; at < size; ++at) {
                std::string text(size, 'Q');
                text[at] = b.c;
                SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(b.c))
                                                << " size " << size << " at " << at);
                std::size_t const escape_at = b.escaped ? at : size;
                std::size_t const stop_at = b.stops ? at : size;
                ASSERT_EQ(wire::find_json_escape(text), escape_at);
                ASSERT_EQ(wire::find_string_stop(text.data(), text.data() + size) - text.data(),
                          static_cast<std::ptrdiff_t>(stop_at));
                ASSERT_EQ(wire::is_plain_string_text(text), !b.stops);
                std::string copy(size, '\0');
                ASSERT_EQ(wire::copy_json_unescaped(copy.data(), text.data(), text.data() + size),
                          escape_at);
                ASSERT_EQ(copy.substr(0, escape_at), text.substr(0, escape_at));
                ASSERT_EQ(
                    wire::copy_plain_string_text(copy.data(), text.data(), text.data() + size),
                    stop_at);
            }
        }
    }
}

TEST(JsonString, EscapesAndUnescapes) {
    struct Escape {
        unsigned char c;
        std::string_view text;
    };
    for (auto const& e : {Escape{'"', "\\\""}, Escape{'\\', "\\\\"}, Escape{'\b', "\\b"},
                          Escape{'\f', "\\f"}, Escape{'\n', "\\n"}, Escape{'\r', "\\r"},
                          Escape{'\t', "\\t"}, Escape{0x00, "\\u0000"}, Escape{0x1f, "\\u001f"}}) {
        char out[6];
        EXPECT_EQ(std::string_view(out, wire::write_json_escape(out, e.c)), e.text);
    }
    struct Read {
        std::string_view literal;  // after the opening quote
        char const* unescaped;     // nullptr: left to the parser
        std::size_t rest = 0;      // bytes after the closing quote
    };
    Read const reads[] = {
        {R"(plain")", "plain"},
        {R"(a\"b\\c\/d\n")", "a\"b\\c/d\n"},
        {R"(\u00e9\u20ac\ud83d\ude00"x)", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 1},
        {R"(\ud83d")", nullptr},     // lone high surrogate
        {R"(\ude00")", nullptr},     // lone low surrogate
        {R"(\x")", nullptr},         // unknown escape
        {"caf\xc3\xa9\"", nullptr},  // UTF-8 is left to the parser
        {"no end", nullptr},
    };
    for (auto const& r : reads) {
        SCOPED_TRACE(r.literal);
        std::string out;
        char const* const end = r.literal.data() + r.literal.size();
        char const* after = wire::read_plain_string(r.literal.data(), end, out);
        if (r.unescaped == nullptr) {
            EXPECT_EQ(after, nullptr);
            continue;
        }
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(out, r.unescaped);
        EXPECT_EQ(static_cast<std::size_t>(end - after), r.rest);
    }
}

}  // namespace
