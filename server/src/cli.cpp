/*
 * Turns the daemon's arguments into Opts with CLI11. The port and the instance uid are collected
 * as text and checked by validators during parsing, then converted again once parsing has
 * succeeded. Optional paths are set only when their option appeared. Help, version and usage
 * errors produce a CommandLine without options, carrying the status to exit with.
 */
#include "server/cli.hpp"

#include <charconv>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace server {
namespace {

// Debug form of a text: in double quotes, with quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
    // A path written as a"b shows as "a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// fmt's doubled braces print the literal braces around the fields.
std::string debug_string(Opts const& opts) {
    return fmt::format(
        "Opts {{ port: {}, exposed: {}, logs_path: {}, instance_uid: {} }}", opts.port,
        opts.exposed,
        opts.logs_path ? "Some(" + debug_quoted(opts.logs_path->string()) + ")" : "None",
        opts.instance_uid.view());
}

// One leading '+' is allowed. "" gives the empty-string message, "+", "-1" and "8a" give the
// invalid-digit message, "65536" is too large, and "0" and "0080" are accepted as 0 and 80.
std::optional<std::uint16_t> parse_port(std::string_view text, std::string* error) {
    auto fail = [&](char const* message) -> std::optional<std::uint16_t> {
        if (error != nullptr) *error = message;
        return std::nullopt;
    };
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (text.empty()) return fail("cannot parse integer from empty string");
    // Only ASCII digits may remain, so from_chars cannot stop early: "12 " fails here instead of
    // parsing as 12.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail("invalid digit found in string");
    }
    std::uint16_t value = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // For example, "70000" is above 65535.
    if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
    return value;
}

CommandLine parse_command_line(int argc, char const* const* argv) {
    CLI::App app{"", "server"};
    app.set_help_flag("--help", "Print help information");
    app.set_version_flag("--version", "server 0.1.0", "Print version information");

    std::string port_text;
    app.add_option("--port", port_text)
        ->required()
        ->type_name("<port>")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string error;
                // An empty string tells CLI11 the value is valid; otherwise the parse_port message
                // becomes the usage error.
                return parse_port(text, &error) ? std::string{} : error;
            },
            "", "port"));
    Opts opts;
    app.add_flag("--exposed", opts.exposed, "Listen on all interfaces");
    std::string logs_path_text;
    auto* logs_path = app.add_option("--logs-path", logs_path_text)->type_name("<logs-path>");
    std::string instance_text;
    app.add_option("--instance", instance_text, "How vek will introduce himself")
        ->required()
        ->type_name("<instance-uid>")
        ->check(CLI::Validator(
            [](std::string& text) {
                auto uid = util::Uid::parse(text);
                return uid ? std::string{} : uid.error().display();
            },
            "", "instance-uid"));
    // With extra arguments disallowed, each --allow-origin takes exactly one value, and more
    // origins need the option repeated.
    app.add_option("--allow-origin", opts.allowed_origins,
                   "Accept WebSocket handshakes that carry this Origin header (repeatable); "
                   "handshakes with any other Origin are refused")
        ->type_name("<origin>")
        ->allow_extra_args(false);
    // Starts at 30000 so that leaving the option out keeps the same default as Opts.
    std::uint32_t handshake_timeout_ms = 30000;
    // Hidden: lets the tests watch a stalled handshake end without waiting half a minute.
    app.add_option("--handshake-timeout-ms", handshake_timeout_ms)->group("");
    std::string token_file_text;
    auto* token_file =
        app.add_option("--connection-token-file", token_file_text,
                       "Accept only WebSocket handshakes that carry the token this file holds, as "
                       "\"Authorization: Bearer <token>\" or as the query parameter token")
            ->type_name("<path>");

    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        // app.exit prints the help, version or error message and returns CLI11's own exit code.
        int const status = app.exit(e);
        // Help and version end with 0; every usage error with 1.
        return CommandLine{std::nullopt, status == 0 ? 0 : 1};
    }
    // Both were checked by the validators above.
    opts.port = *parse_port(port_text, nullptr);
    // value() cannot fail, because the validator already accepted this same text.
    opts.instance_uid = util::Uid::parse(instance_text).value();
    // count() tells whether the option was given at all, so an absent option leaves logs_path
    // empty.
    if (logs_path->count() > 0) opts.logs_path = std::filesystem::path{logs_path_text};
    // For example, --handshake-timeout-ms 500 gives a limit of 500 ms.
    opts.handshake_timeout = std::chrono::milliseconds{handshake_timeout_ms};
    if (token_file->count() > 0) {
        opts.connection_token_file = std::filesystem::path{token_file_text};
    }
    return CommandLine{std::move(opts), 0};
}

}  // namespace server
