#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace exec {

/// How a child's environment is formed, in the order the wire enumeration maps onto.
struct EnvironmentOption {
    struct Clear {};    // empty
    struct Inherit {};  // the daemon's own, unchanged
    struct Replace {    // exactly these variables
        std::map<std::string, std::string> value;
    };
    struct Merge {  // the daemon's own, these added (overriding ones of the same name)
        std::map<std::string, std::string> value;
    };
    std::variant<Clear, Inherit, Replace, Merge> kind;
};

/// What to start: a program (a name without a slash is looked up in the search path), the
/// arguments after it (the program is always argument zero), a working directory (the daemon's
/// own when absent) and the environment.
struct Command {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> current_dir;
    EnvironmentOption env;
};

/// "Clear", "Inherit", or `Replace { value: {"A": "1"} }` / `Merge { value: {...} }`.
[[nodiscard]] std::string debug_string(EnvironmentOption const& env);
/// `Command { program: "ls", arguments: ["-l"], current_dir: None, env: Inherit }`.
[[nodiscard]] std::string debug_string(Command const& command);
/// What messages call the command: `"ls" (cwd None, arguments ["-l"], env Inherit)`.
[[nodiscard]] std::string description(Command const& command);

/// The child's environment as NAME=value entries: `env` applied to `inherited` (the daemon's
/// environment, NAME=value entries as `environ` holds them).
[[nodiscard]] std::vector<std::string> child_environment(EnvironmentOption const& env,
                                                         std::vector<std::string> const& inherited);

}  // namespace exec
