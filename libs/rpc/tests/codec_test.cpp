/*
 * Tests for the JSON codec. One set checks that decode errors name both what was found and what
 * was expected. Root and Path get hand-written Codec specializations built from read_tag,
 * RecordReader and ObjectWriter. Through them the tests check that records are read by member name
 * or by position, and that re-encoding gives a fixed member order. Other tests cover unit variants
 * and the encoding of built-in types. A Base64 round-trip test compares the fast encoder against a
 * reference one for every length up to 199 bytes.
 */
#include "rpc/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <functional>
#include <random>
#include <string>

#include "test_support/base64.hpp"

namespace json = boost::json;

namespace {

// A record as a service would write it: an internally tagged root and a list of names, readable
// also in the two-element array form.
struct Root {
    // Unix is the default, so a value-initialized Root is the Unix case; drive is written only for
    // Windows.
    enum class Kind { Unix, Windows } kind = Kind::Unix;
    std::string drive;
};
struct Path {
    Root root;
    std::vector<std::string> components;
    // Written only when set, through optional_field, but still needed as the third element in the
    // array form.
    std::optional<std::uint32_t> depth;
};

}  // namespace

template <>
struct rpc::Codec<Root> {
    // read_tag returns an index into this list, so 0 means "/" (Unix) and 1 means Windows.
    static constexpr std::array<std::string_view, 2> kTags = {"/", "Windows"};
    static util::Result<Root> decode(json::value const& v) {
        // Reads the "type" member: a missing one gives "missing field `type`" and a non-string
        // gives "expected variant identifier".
        auto tag = rpc::read_tag(v, "internally tagged enum Root", kTags);
        if (!tag) return tag.error();
        // The "/" variant carries no fields, so a default Root is enough.
        if (*tag == 0) return Root{};
        // Opens the same object again to read the Windows fields; the test cases show the "type"
        // member and the member order do not get in the way.
        auto reader = rpc::RecordReader::open(v, "struct variant Root::Windows");
        if (!reader) return reader.error();
        auto drive = reader->take<std::string>("drive");
        if (!drive) return drive.error();
        return Root{Root::Kind::Windows, std::move(*drive)};
    }
    static util::Result<void> encode(Root const& r, json::value& out) {
        rpc::ObjectWriter writer{out};
        if (r.kind == Root::Kind::Unix) {
            // tag writes "type" first, which is why {"drive":"C","type":"Windows"} re-encodes with
            // "type" before "drive".
            writer.tag("/");
        } else {
            writer.tag("Windows").field("drive", r.drive);
        }
        return writer.finish();
    }
};

template <>
struct rpc::Codec<Path> {
    static util::Result<Path> decode(json::value const& v) {
        // The 3 is the element count for the array form, so an array of 1 or 2 elements is
        // rejected even though depth is optional.
        auto reader = rpc::RecordReader::open(v, "struct Path", 3);
        if (!reader) return reader.error();
        auto root = reader->take<Root>("root");
        if (!root) return root.error();
        auto components = reader->take<std::vector<std::string>>("components");
        if (!components) return components.error();
        // By name, a missing depth decodes as an empty optional rather than a missing-field error.
        auto depth = reader->take<std::optional<std::uint32_t>>("depth");
        if (!depth) return depth.error();
        return Path{std::move(*root), std::move(*components), *depth};
    }
    static util::Result<void> encode(Path const& p, json::value& out) {
        // Members are written in this order, whatever order the input had. Unknown members such as
        // "junk" were never read, so they do not appear.
        return rpc::ObjectWriter{out, 3}
            .field("root", p.root)
            .field("components", p.components)
            .optional_field("depth", p.depth)
            .finish();
    }
};

namespace {

// Parses the text, decodes it as T, and returns "ok" or the full error report.
template <class T>
std::string decode_error(std::string_view text) {
    auto r = rpc::decode<T>(json::parse(text));
    return r ? std::string{"ok"} : r.error().report();
}

TEST(Codec, DecodingErrorsNameWhatWasFoundAndWhatWasExpected) {
    struct Case {
        std::function<std::string()> run;
        std::string_view expected;
    };
    // Edge cases covered here: 2.0 still counts as floating point; an integer out of range is an
    // invalid value rather than an invalid type; the u64 maximum and the i32 minimum decode; f64
    // accepts the integer 3; optional passes null but reports the inner type's error for 5; a
    // 37-character Uid is too long; Unit accepts any object and ignores its members.
    Case const cases[] = {
        {[] { return decode_error<bool>("null"); }, "invalid type: null, expected a boolean"},
        {[] { return decode_error<bool>("5"); }, "invalid type: integer `5`, expected a boolean"},
        {[] { return decode_error<std::string>("true"); },
         "invalid type: boolean `true`, expected a string"},
        {[] { return decode_error<std::string>("1.5"); },
         "invalid type: floating point `1.5`, expected a string"},
        {[] { return decode_error<std::string>("2.0"); },
         "invalid type: floating point `2.0`, expected a string"},
        {[] { return decode_error<bool>(R"("a\"b\n")"); },
         R"(invalid type: string "a\"b\n", expected a boolean)"},
        {[] { return decode_error<std::string>("[]"); },
         "invalid type: sequence, expected a string"},
        {[] { return decode_error<std::uint16_t>("{}"); }, "invalid type: map, expected u16"},
        {[] { return decode_error<std::uint16_t>("65536"); },
         "invalid value: integer `65536`, expected u16"},
        {[] { return decode_error<std::uint32_t>("-1"); },
         "invalid value: integer `-1`, expected u32"},
        {[] { return decode_error<std::uint64_t>("-1"); },
         "invalid value: integer `-1`, expected u64"},
        {[] { return decode_error<std::uint64_t>("18446744073709551615"); }, "ok"},
        {[] { return decode_error<std::int32_t>("2147483648"); },
         "invalid value: integer `2147483648`, expected i32"},
        {[] { return decode_error<std::int32_t>("-2147483648"); }, "ok"},
        {[] { return decode_error<std::int64_t>("9223372036854775808"); },
         "invalid value: integer `9223372036854775808`, expected i64"},
        {[] { return decode_error<double>("\"x\""); }, R"(invalid type: string "x", expected f64)"},
        {[] { return decode_error<double>("3"); }, "ok"},
        {[] { return decode_error<std::vector<bool>>("{}"); },
         "invalid type: map, expected a sequence"},
        {[] { return decode_error<std::vector<bool>>("[true, 1]"); },
         "invalid type: integer `1`, expected a boolean"},
        {[] { return decode_error<std::map<std::string, bool>>("[]"); },
         "invalid type: sequence, expected a map"},
        {[] { return decode_error<std::optional<bool>>("null"); }, "ok"},
        {[] { return decode_error<std::optional<bool>>("5"); },
         "invalid type: integer `5`, expected a boolean"},
        {[] { return decode_error<util::Uid>("5"); },
         "invalid type: integer `5`, expected a string"},
        {[] { return decode_error<util::Uid>("\"0123456789012345678901234567890123456\""); },
         "Invalid UID format \"0123456789012345678901234567890123456\": UID should be at most 36 "
         "characters long"},
        {[] { return decode_error<rpc::Unit>("{\"x\":1}"); }, "ok"},
        {[] { return decode_error<rpc::Unit>("null"); },
         "invalid type: null, expected struct Unit"},
        {[] { return decode_error<rpc::Base64>("7"); },
         "invalid type: integer `7`, expected a string"},
        {[] { return decode_error<rpc::FailureInfo>("{\"requestError\":5}"); },
         "invalid type: integer `5`, expected a string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.run(), c.expected);
    }
}

// Each case is decoded, then re-encoded when decoding succeeds, so the expected text is either the
// canonical record or the decode error.
TEST(Codec, RecordsReadMembersByNameOrPosition) {
    struct Case {
        std::string_view text;
        std::string_view expected;  // the re-encoded record, or the error
    };
    // The first case shows that input order does not matter and extra members are dropped. The
    // third shows that the array form maps elements to root, components and depth by position.
    Case const cases[] = {
        {R"({"components":["a","b"],"root":{"type":"/"},"junk":1})",
         R"({"root":{"type":"/"},"components":["a","b"]})"},
        {R"({"root":{"drive":"C","type":"Windows"},"components":[],"depth":3})",
         R"({"root":{"type":"Windows","drive":"C"},"components":[],"depth":3})"},
        {R"([{"type":"/"},["x"],7])", R"({"root":{"type":"/"},"components":["x"],"depth":7})"},
        // In the array form every member is positional, optional ones included.
        {R"([{"type":"/"},["x"]])", "invalid length 2, expected struct Path with 3 elements"},
        {R"({"root":{"type":"/"}})", "missing field `components`"},
        {R"({"root":{"type":"/"},"components":null})", "invalid type: null, expected a sequence"},
        {R"({"root":{"type":"Windows"},"components":[]})", "missing field `drive`"},
        {R"({"root":{"type":"Linux"},"components":[]})",
         "unknown variant `Linux`, expected `/` or `Windows`"},
        {R"({"root":{"drive":"C"},"components":[]})", "missing field `type`"},
        {R"({"root":{"type":3},"components":[]})",
         "invalid type: integer `3`, expected variant identifier"},
        {R"({"root":"C:","components":[]})",
         R"(invalid type: string "C:", expected internally tagged enum Root)"},
        {R"({"root":{"type":"Windows","drive":1},"components":[]})",
         "invalid type: integer `1`, expected a string"},
        {R"([{"type":"/"}])", "invalid length 1, expected struct Path with 3 elements"},
        {"5", "invalid type: integer `5`, expected struct Path"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto path = rpc::decode<Path>(json::parse(c.text));
        if (!path) {
            EXPECT_EQ(path.error().report(), c.expected);
            continue;
        }
        auto encoded = rpc::encode(*path);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(rpc::to_json_text(*encoded), c.expected);
    }
}

TEST(Codec, UnitVariantsAndUnknownVariantLists) {
    static constexpr std::array<std::string_view, 3> kModes = {"Create", "Existing", "New"};
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    Case const cases[] = {
        {R"("Existing")", "1"},
        {R"({"New":null})", "2"},
        {R"("create")", "unknown variant `create`, expected one of `Create`, `Existing`, `New`"},
        {R"({"New":null,"Create":null})", "invalid value: map, expected map with a single key"},
        {"5", "invalid type: integer `5`, expected string or map"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Accepts a bare string or a map with exactly one key, and returns the variant's index in
        // kModes; names are matched by case.
        auto r = rpc::read_unit_variant(json::parse(c.text), kModes);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().report(), c.expected);
    }
    // The wording depends on the count: one name gives "expected `A`", two give "`/` or
    // `Windows`", three or more give "one of".
    std::array<std::string_view, 1> const one = {"A"};
    EXPECT_EQ(rpc::unknown_variant("x", one).report(), "unknown variant `x`, expected `A`");
}

TEST(Codec, EncodesValuesOfEveryBuiltInType) {
    // std::map is ordered, so "a" is written before "b", and an empty optional is written as null.
    std::map<std::string, std::optional<std::int64_t>> map{{"b", -4}, {"a", std::nullopt}};
    EXPECT_EQ(rpc::to_json_text(rpc::encode(map).value()), R"({"a":null,"b":-4})");
    EXPECT_EQ(rpc::to_json_text(rpc::encode(rpc::Unit{}).value()), "{}");
    EXPECT_EQ(rpc::to_json_text(rpc::encode(std::vector<std::uint16_t>{1, 65535}).value()),
              "[1,65535]");
    using R = rpc::RpcResult<rpc::Unit, std::string>;
    EXPECT_EQ(rpc::to_json_text(rpc::encode(R::success({})).value()),
              R"({"type":"success","value":{}})");
    EXPECT_EQ(rpc::to_json_text(rpc::encode(R::failure("no")).value()),
              R"({"type":"failure","error":"no"})");
    // A result whose two sides have the same type still knows which side it is.
    using Same = rpc::RpcResult<std::string, std::string>;
    EXPECT_EQ(rpc::to_json_text(rpc::encode(Same::failure("e")).value()),
              R"({"type":"failure","error":"e"})");
}

// A straightforward encoder to compare the fast one against.
using test_support::reference_base64;

TEST(Codec, Base64RoundTripsEveryLength) {
    // A fixed seed keeps the input bytes the same on every run. Lengths 0 to 199 cover every
    // remainder mod 3, and so every padding case.
    std::mt19937 random{7};
    for (std::size_t length = 0; length < 200; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        rpc::Base64 const value{bytes};
        auto encoded = rpc::encode(value);
        ASSERT_TRUE(encoded);
        ASSERT_EQ(encoded->as_string(), reference_base64(bytes)) << "length " << length;
        auto decoded = rpc::decode<rpc::Base64>(*encoded);
        ASSERT_TRUE(decoded) << decoded.error().report();
        ASSERT_EQ(std::vector<std::uint8_t>(decoded->bytes.begin(), decoded->bytes.end()), bytes)
            << "length " << length;
        // Text encoded ahead is the same JSON string, handed over rather than copied.
        rpc::Base64Text ahead{bytes};
        auto const* text = ahead.text.data();
        auto handed = rpc::encode(ahead);
        ASSERT_TRUE(handed);
        ASSERT_EQ(*handed, *encoded) << "length " << length;
        // Only longer texts are checked for the same buffer, since short strings may be held in
        // the JSON string's inline storage, where no buffer can be handed over.
        if (length > 16) {
            EXPECT_EQ(handed->as_string().data(), text) << "length " << length;
        }
    }
    // All 256 byte values must decode back exactly from the reference encoder's text.
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(rpc::base64_decode(reference_base64(all)).value(), all);
}

}  // namespace
