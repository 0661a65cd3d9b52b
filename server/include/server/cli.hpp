#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/uid.hpp"

namespace server {

/// The parsed command line.
struct Opts {
    std::uint16_t port = 0;                          ///< --port, required
    bool exposed = false;                            ///< --exposed: listen on all interfaces
    std::optional<std::filesystem::path> logs_path;  ///< --logs-path, as given
    util::Uid instance_uid;                          ///< --instance, required
    /// --allow-origin, repeatable: Origin header values whose WebSocket handshakes are accepted.
    std::vector<std::string> allowed_origins;
    /// --connection-token-file: handshakes must carry the token this file holds.
    std::optional<std::filesystem::path> connection_token_file;
    /// --handshake-timeout-ms (hidden, for tests): how long a connection may take to complete
    /// its opening handshake.
    std::chrono::milliseconds handshake_timeout{30000};
};

/// "Opts { port: 8822, exposed: false, logs_path: None, instance_uid: demo }"; a logs path shows
/// as Some("<path as given>"). Allowed origins and the token file are not part of it.
[[nodiscard]] std::string debug_string(Opts const& opts);

/// The outcome of parsing: the options, or the status to exit with after the parser has printed
/// its help or version (status 0, standard output) or its usage error (status 1, standard error).
struct CommandLine {
    std::optional<Opts> opts;
    int exit_status = 0;
};

/// Parses the command line of the daemon, named "server", version "0.1.0", with long options
/// only. Prints help, version and usage errors itself.
[[nodiscard]] CommandLine parse_command_line(int argc, char const* const* argv);

/// Parses an unsigned 16-bit decimal port number. The error is the text the parser shows, such as
/// "number too large to fit in target type".
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text, std::string* error);

}  // namespace server
