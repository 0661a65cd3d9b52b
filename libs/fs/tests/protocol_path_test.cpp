/*
 * Tests conversion between local paths and ProtocolPath, a root plus a list of string components,
 * in both directions, and its debug rendering. unix_path and windows_path build expected values
 * directly, so each case states the exact structure.
 */
#include "fs/protocol_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using Components = std::vector<std::string>;

fs::ProtocolPath unix_path(Components components) {
    return {fs::Root{fs::Root::Unix{}}, std::move(components)};
}
fs::ProtocolPath windows_path(std::string drive, Components components) {
    return {fs::Root{fs::Root::Windows{std::move(drive)}}, std::move(components)};
}

TEST(ProtocolPath, FromLocalPathSplitsTheUsualWay) {
    struct Case {
        std::string local;
        Components components;
    };
    // Empty and "." components are dropped but ".." is kept, so "/a//b/./c/../d/" becomes a, b, c,
    // .., d with no normalisation.
    Case const cases[] = {
        {"/", {}},
        {"//", {}},
        {"/home/u/a.txt", {"home", "u", "a.txt"}},
        {"/a//b/./c/../d/", {"a", "b", "c", "..", "d"}},
        {"/./..", {".."}},
        {"/.hidden/x.", {".hidden", "x."}},
        // Invalid UTF-8 in a component is replaced, not refused.
        {"/caf\xE9/ok", {"caf\xEF\xBF\xBD", "ok"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.local);
        auto converted = fs::from_local_path(c.local);
        ASSERT_TRUE(converted) << converted.error().report();
        EXPECT_EQ(*converted, unix_path(c.components));
    }
}

TEST(ProtocolPath, FromLocalPathRefusesRelativePaths) {
    struct Case {
        std::string local;
        std::string message;
    };
    // Relative and empty paths are refused. The message carries the path after lossy UTF-8
    // conversion.
    Case const cases[] = {
        {"tmp/x", "Protocol paths must be absolute: tmp/x"},
        {"", "Protocol paths must be absolute: "},
        {"./a\xFF", "Protocol paths must be absolute: ./a\xEF\xBF\xBD"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.local);
        auto converted = fs::from_local_path(c.local);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().message(), c.message);
        // Not an I/O error: the service reports it as a call failure.
        EXPECT_FALSE(converted.error().innermost().os_code());
    }
}

TEST(ProtocolPath, ToLocalPathJoinsWithoutNormalising) {
    struct Case {
        fs::ProtocolPath path;
        std::string local;
    };
    // Components are joined one by one with path append. An absolute component ("/etc") replaces
    // what came before, an empty one adds a trailing separator, and "a/b" adds two levels. A
    // Windows root starts with the verbatim drive prefix shown, followed by components joined with
    // '/'.
    Case const cases[] = {
        {unix_path({}), "/"},
        {unix_path({"home", "u"}), "/home/u"},
        {unix_path({"a", "/etc"}), "/etc"},
        {unix_path({"a", ""}), "/a/"},
        {unix_path({""}), "/"},
        {unix_path({"a", "..", ".", "b"}), "/a/.././b"},
        {unix_path({"a/b", "c"}), "/a/b/c"},
        {unix_path({"a/", "b"}), "/a/b"},
        {windows_path("C:", {}), "\\\\?\\C:\\"},
        {windows_path("C:", {"Users", "x"}), "\\\\?\\C:\\/Users/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.local);
        EXPECT_EQ(fs::to_local_path(c.path).native(), c.local);
    }
}

TEST(ProtocolPath, RoundTripOfNormalPaths) {
    // These round-trip because they contain no empty or "." components, which from_local_path
    // would drop.
    for (std::string local : {"/", "/a", "/a/b/..", "/x y/z"}) {
        SCOPED_TRACE(local);
        auto converted = fs::from_local_path(local);
        ASSERT_TRUE(converted);
        EXPECT_EQ(fs::to_local_path(*converted).native(), local);
    }
}

TEST(ProtocolPath, DebugRenderingIsTheStructureForm) {
    // fmt formatting and debug_string give the same structure form.
    EXPECT_EQ(fmt::format("{}", unix_path({"a", "b"})),
              R"(ProtocolPath { root: Unix, components: ["a", "b"] })");
    EXPECT_EQ(fmt::format("{}", unix_path({})), R"(ProtocolPath { root: Unix, components: [] })");
    EXPECT_EQ(fs::debug_string(windows_path("C:", {"Users"})),
              R"(ProtocolPath { root: Windows { drive: "C:" }, components: ["Users"] })");
    EXPECT_EQ(fs::debug_string(unix_path({"say \"hi\"\\", "line\nend\x01"})),
              R"(ProtocolPath { root: Unix, components: ["say \"hi\"\\", "line\nend\u{1}"] })");
}

}  // namespace
