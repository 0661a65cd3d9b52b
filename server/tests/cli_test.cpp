/*
 * Unit tests of the command-line layer: port parsing with its exact error texts, the debug
 * rendering of parsed options, and parsing a full argument vector. The port parser reports its
 * error through an out-parameter, which stays empty on success.
 */
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Cli, PortIsAnUnsigned16BitDecimalNumber) {
    struct Case {
        char const* text;
        std::optional<std::uint16_t> port;
        char const* error;
    };
    // Decimal digits with an optional leading plus are accepted; 65536 is the first value past 16
    // bits, and a minus, a hex prefix, a leading space or a lone plus each fail as an invalid
    // digit.
    Case const cases[] = {
        {"8822", 8822, ""},
        {"0", 0, ""},
        {"+80", 80, ""},
        {"65535", 65535, ""},
        {"65536", std::nullopt, "number too large to fit in target type"},
        {"70000", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
        {" 80", std::nullopt, "invalid digit found in string"},
        {"+", std::nullopt, "invalid digit found in string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(server::parse_port(c.text, &error), c.port);
        EXPECT_EQ(error, c.error);
    }
}

TEST(Cli, OptsRenderLikeADebugRecord) {
    server::Opts opts;
    opts.port = 8822;
    opts.instance_uid = util::Uid::parse("demo").value();
    EXPECT_EQ(server::debug_string(opts),
              "Opts { port: 8822, exposed: false, logs_path: None, instance_uid: demo }");
    // Allowed origins never appear in the rendering, and the path's quote and backslash come out
    // escaped inside Some(...), where an unset path shows None.
    opts.exposed = true;
    opts.logs_path = "logs/a \"b\"\\c";
    opts.allowed_origins = {"https://x.example"};
    EXPECT_EQ(server::debug_string(opts),
              "Opts { port: 8822, exposed: true, logs_path: Some(\"logs/a \\\"b\\\"\\\\c\"), "
              "instance_uid: demo }");
}

TEST(Cli, ParsesEveryOption) {
    // --allow-origin may repeat, and each value is appended in order.
    char const* argv[] = {"vekhost-server",    "--port",         "8822",
                          "--exposed",         "--logs-path",    "logs",
                          "--instance",        "demo",           "--allow-origin",
                          "https://a.example", "--allow-origin", "https://b.example"};
    auto const parsed = server::parse_command_line(std::size(argv), argv);
    ASSERT_TRUE(parsed.opts);
    EXPECT_EQ(parsed.opts->port, 8822);
    EXPECT_TRUE(parsed.opts->exposed);
    EXPECT_EQ(parsed.opts->logs_path, std::filesystem::path{"logs"});
    EXPECT_EQ(parsed.opts->instance_uid.view(), "demo");
    EXPECT_EQ(parsed.opts->allowed_origins,
              (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

}  // namespace
