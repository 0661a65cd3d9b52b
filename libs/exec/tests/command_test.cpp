/*
 * Checks how a Command and an EnvironmentOption are rendered for logs and errors, and which
 * environment child_environment builds from each option given a fixed inherited list.
 */
#include "exec/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Env = exec::EnvironmentOption;

TEST(Command, DebugRenderingsAndDescription) {
    exec::Command command{"ls", {"-l", "a \"b\""}, std::nullopt, Env{Env::Inherit{}}};
    EXPECT_EQ(
        exec::debug_string(command),
        R"(Command { program: "ls", arguments: ["-l", "a \"b\""], current_dir: None, env: Inherit })");
    command.current_dir = "/tmp";
    command.env = Env{Env::Merge{{{"A", "1"}, {"B", "2"}}}};
    EXPECT_EQ(
        exec::description(command),
        R"("ls" (cwd Some("/tmp"), arguments ["-l", "a \"b\""], env Merge { value: {"A": "1", "B": "2"} }))");
    EXPECT_EQ(exec::debug_string(Env{Env::Clear{}}), "Clear");
    EXPECT_EQ(exec::debug_string(Env{Env::Replace{}}), "Replace { value: {} }");
}

TEST(Command, ChildEnvironmentOfEachOption) {
    std::vector<std::string> const inherited{"HOME=/root", "PATH=/bin", "EMPTY="};
    struct Case {
        char const* name;
        Env env;
        std::vector<std::string> expected;
    };
    // Inherit keeps the list exactly, even the empty "EMPTY=" value.
    Case const cases[] = {
        {"clear", Env{Env::Clear{}}, {}},
        {"inherit", Env{Env::Inherit{}}, inherited},
        {"replace", Env{Env::Replace{{{"A", "1"}}}}, {"A=1"}},
        {"replace with nothing", Env{Env::Replace{}}, {}},
        // A given variable overrides the inherited one of the same name, not one whose name
        // merely starts the same way.
        {"merge",
         Env{Env::Merge{{{"PATH", "/usr/bin"}, {"PAT", "x"}}}},
         {"HOME=/root", "EMPTY=", "PAT=x", "PATH=/usr/bin"}},
    };
    for (auto const& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exec::child_environment(c.env, inherited), c.expected);
    }
}

}  // namespace
