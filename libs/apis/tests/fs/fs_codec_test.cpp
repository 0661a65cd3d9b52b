/*
 * Tests the JSON codecs for the filesystem protocol types. Some cases decode text and encode the
 * result again; others encode values built in code. Each result is compared with exact JSON text
 * or with the decoder's error report. The cases show that a ProtocolPath decodes from either an
 * object or a two-element array and is always written back as an object with a fixed member order.
 * They also show that records leave out flags that are false and optionals that are empty, and
 * that enums are written as fixed words.
 */
#include "apis/fs/fs_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <string_view>

namespace json = boost::json;

namespace {

// Returns the JSON text of value, or "error: " followed by the report when encoding fails, so a
// failure shows up in the comparison rather than aborting the test.
template <class T>
std::string encoded(T const& value) {
    auto out = rpc::encode(value);
    if (!out) return "error: " + out.error().report();
    return rpc::to_json_text(*out);
}

// The re-encoded value, or the decoding error's report.
template <class T>
std::string round_trip(std::string_view text) {
    // Only valid JSON is passed in; the decode step is what is under test, and its failure report
    // becomes the result.
    auto value = rpc::decode<T>(json::parse(text));
    if (!value) return value.error().report();
    return encoded(*value);
}

// Decoding ignores unknown members and accepts members in any order. Encoding always writes root
// before components, and a Unix root as {"type":"/"} with no drive, even when the input carried
// one.
TEST(FsCodec, ProtocolPathDecodesObjectsAndPairs) {
    struct Case {
        std::string_view text;
        std::string_view expected;  // the re-encoded path, or the error
    };
    // Array forms are checked by length before their contents: one element fails as too short and
    // three fail as too many. A "drive" root needs a string "drive" member, and a bare string is
    // refused wherever an object is expected.
    Case const cases[] = {
        {R"({"components":["home","u"],"extra":1,"root":{"type":"/"}})",
         R"({"root":{"type":"/"},"components":["home","u"]})"},
        {R"({"root":{"type":"/"},"components":[]})", R"({"root":{"type":"/"},"components":[]})"},
        // "type" may stand anywhere in the root; a Unix root ignores a drive.
        {R"({"root":{"drive":"C:","type":"drive"},"components":["Users"]})",
         R"({"root":{"type":"drive","drive":"C:"},"components":["Users"]})"},
        {R"({"root":{"type":"/","drive":"C:"},"components":[]})",
         R"({"root":{"type":"/"},"components":[]})"},
        {R"([{"type":"/"},["a"]])", R"({"root":{"type":"/"},"components":["a"]})"},
        {R"([["drive","D:"],[]])", R"({"root":{"type":"drive","drive":"D:"},"components":[]})"},
        {R"([{"type":"/"}])", "invalid length 1, expected struct ProtocolPath with 2 elements"},
        {R"([{"type":"/"},[],[]])", "invalid length 3, expected fewer elements in array"},
        {R"({"root":{"type":"/"}})", "missing field `components`"},
        {R"({"components":[]})", "missing field `root`"},
        {R"({"root":{"type":"drive"},"components":[]})", "missing field `drive`"},
        {R"({"root":{"type":"drive","drive":1},"components":[]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"root":{"type":"Windows"},"components":[]})",
         "unknown variant `Windows`, expected `/` or `drive`"},
        {R"({"root":{"drive":"C:"},"components":[]})", "missing field `type`"},
        {R"({"root":"/","components":[]})",
         R"(invalid type: string "/", expected internally tagged enum Root)"},
        {R"([["drive"],[]])",
         "invalid length 0, expected struct variant Root::Windows with 1 element"},
        {R"({"root":{"type":"/"},"components":["a",2]})",
         "invalid type: integer `2`, expected a string"},
        {"null", "invalid type: null, expected struct ProtocolPath"},
        {R"("/tmp")", R"(invalid type: string "/tmp", expected struct ProtocolPath)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case's own text is passed to SCOPED_TRACE, so a failing case names itself in the
        // output.
        EXPECT_EQ(round_trip<fs::ProtocolPath>(c.text), c.expected);
    }
}

// The single-member object {"New":null} decodes to the same mode as the bare name "New" and is
// written back as the bare name. Names are case-sensitive, so "create" is unknown.
TEST(FsCodec, OpenModeIsItsNameOrASingleMemberObject) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    Case const cases[] = {
        {R"("Create")", R"("Create")"},
        {R"("Existing")", R"("Existing")"},
        {R"({"New":null})", R"("New")"},
        {R"("create")", "unknown variant `create`, expected one of `Create`, `Existing`, `New`"},
        {"null", "invalid type: null, expected string or map"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(round_trip<fs::OpenMode>(c.text), c.expected);
    }
}

// A FileAttributes with only length and last_modified set still writes "caseSensitivity":true,
// while the flags left false are omitted. Numbers are written even when they are zero, and byte
// strings become Base64: {0xFF, 0x00} is "/wA=" and {1, 2, 3} is "AQID".
TEST(FsCodec, RecordsWriteMembersInOrderAndLeaveOutFalseFlags) {
    fs::FileAttributes plain;
    plain.length = 5;
    plain.last_modified = 1700000000123;
    // Every flag is true and the length is the largest 64-bit unsigned value, which must come out
    // as the exact integer 18446744073709551615.
    fs::FileAttributes all{true, true, true, true, true, true, 18446744073709551615ULL, 0};
    // A FileInfo writes "attributes" only when it has them, and "contentSha1" only when a hash is
    // present.
    fs::FileInfo link{"l", false, plain, std::nullopt};
    fs::FileInfo dir{"d", true, std::nullopt, std::vector<std::uint8_t>{0xFF, 0x00}};

    struct Case {
        std::string actual;
        std::string_view expected;
    };
    Case const cases[] = {
        {encoded(plain), R"({"caseSensitivity":true,"length":5,"lastModified":1700000000123})"},
        {encoded(all), R"({"isDirectory":true,"isSpecial":true,"isSymlink":true,"isReadonly":true,)"
                       R"("isHidden":true,"caseSensitivity":true,"length":18446744073709551615,)"
                       R"("lastModified":0})"},
        {encoded(link), R"({"name":"l","attributes":{"caseSensitivity":true,"length":5,)"
                        R"("lastModified":1700000000123}})"},
        {encoded(dir), R"({"name":"d","isDirectory":true,"contentSha1":"/wA="})"},
        {encoded(fs::IOError{fs::IOErrorType::FileNotFound, "gone", std::nullopt}),
         R"({"type":"FileNotFound","message":"gone"})"},
        {encoded(fs::IOError{fs::IOErrorType::FileHashMismatch, "File changed on disk",
                             std::vector<std::uint8_t>{1, 2, 3}}),
         R"({"type":"FileHashMismatch","message":"File changed on disk","actualHash":"AQID"})"},
        {encoded(fs::IOError{fs::IOErrorType::Other, "x", std::nullopt}),
         R"({"type":"Other","message":"x"})"},
        {encoded(apis::VekGreeting{util::Uid::parse("inst-1").value(),
                                   "box",
                                   true,
                                   apis::Os::Linux,
                                   {fs::Root{fs::Root::Unix{}}}}),
         R"({"vekId":"inst-1","hostName":"box","caseSensitivity":true,"os":"linux",)"
         R"("roots":[{"type":"/"}]})"},
        {encoded(fs::DetectedCharset{fs::DetectedCharset::Binary{}}), R"({"type":"Binary"})"},
        {encoded(fs::DetectedCharset{fs::DetectedCharset::Charset{"UTF-16LE"}}),
         R"({"type":"Charset","name":"UTF-16LE"})"},
        {encoded(fs::DetectedCharset{fs::DetectedCharset::Unknown{"UTF-8"}}),
         R"({"type":"Unknown","fallbackCharset":"UTF-8"})"},
        {encoded(rpc::RpcResult<rpc::Unit, fs::IOError>::success({})),
         R"({"type":"success","value":{}})"},
        {encoded(rpc::RpcResult<rpc::Unit, fs::IOError>::failure(
             {fs::IOErrorType::PermissionDenied, "no", std::nullopt})),
         R"({"type":"failure","error":{"type":"PermissionDenied","message":"no"}})"},
    };
    // The actual texts are computed when the array is built, so the trace shows the expected text
    // of the failing case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// Each Os value is written as a lowercase word, here concatenated in declaration order.
TEST(FsCodec, OsWords) {
    std::string words;
    for (auto os : {apis::Os::Windows, apis::Os::Macos, apis::Os::Linux, apis::Os::Other,
                    apis::Os::Imaginary}) {
        words += encoded(os);
    }
    EXPECT_EQ(words, R"("windows""macos""linux""other""imaginary")");
}

}  // namespace
