// Reading the level rules from the log-level environment variable.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "utf8.hpp"

namespace logging {
namespace {

// Keeps empty parts and always returns at least one: ",,debug," gives "", "", "debug", "", and an
// empty text gives one empty part, which no level word matches.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Level words are matched case-insensitively; only ASCII letters can match one, so ASCII
// lower-casing is enough.
std::optional<Level> parse_level(std::string_view word) {
    // The input is copied so that the caller's view is not changed; any byte outside 'A'..'Z'
    // stays as it is, so a non-ASCII word can never equal a level word.
    std::string lower{word};
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

}  // namespace

LevelConfig parse_level_config(std::string_view text) {
    LevelConfig config;
    // A bare word sets the default level, and a later one wins, so "warn,error" gives Error. A
    // "path=level" directive sets that path, and a repeated path keeps its last level. Unknown
    // words such as "off" are dropped without any report.
    for (std::string_view const directive : split(text, ',')) {
        auto const parts = split(directive, '=');
        if (parts.size() == 1) {
            if (auto const level = parse_level(parts[0])) config.default_level = *level;
        } else if (parts.size() == 2) {
            if (auto const level = parse_level(parts[1])) {
                config.module_levels.insert_or_assign(std::string{parts[0]}, *level);
            }
        }
        // Any other directive is malformed and skipped.
    }
    return config;
}

std::optional<LevelConfig> read_level_config() {
    char const* const value = std::getenv(kLevelVariable);
    // An unset or non-UTF-8 value gives nothing; a set but empty value parses to an empty config
    // instead.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return parse_level_config(value);
}

LevelConfig default_level_config() { return LevelConfig{Level::Error, {}}; }

}  // namespace logging
