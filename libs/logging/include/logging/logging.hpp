#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace logging {

/// Severity of a record, from the most to the least severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// Level rules read from the environment: a default level and levels per module path.
struct LevelConfig {
    std::optional<Level> default_level;       // absent: the root logs nothing
    std::map<std::string, Level> module_levels;  // applies to the path and everything below it
};

/// True when a record of `level` for `target` passes the installed rules. Cheap: callers check it
/// before they format an expensive message. Any thread.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

/// Writes one record whole (the line layout is "[date LEVEL target] message"). Any thread; records
/// of different threads never interleave inside a line. Does not check `enabled`.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

/// Parses the text of the log-level variable: comma-separated directives, each a level word or
/// "module=level". Directives that do not parse are skipped silently.
[[nodiscard]] LevelConfig parse_level_config(std::string_view text);

/// Reads VEKHOST_LOG; nothing when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<LevelConfig> read_level_config();

/// Default rules when the variable is unset: Error only.
[[nodiscard]] LevelConfig default_level_config();

/// Installs the process-wide logger: the console on standard output and, with a logs directory,
/// the size-rolled "vekhost.log". Called once from the main thread before anything logs.
/// Throws util-independent std::runtime_error("Failed to configure logger") style errors; see the
/// implementation for the exact messages.
void install(LevelConfig const& config, std::optional<std::filesystem::path> const& logs_dir);

/// Logs a fatal error at Error, target "logging": "thread '<name>' <description>\n <backtrace>".
/// `thread_name` empty means "<unnamed>". Any thread.
void report_fatal(std::string_view thread_name, std::string_view description) noexcept;

/// Installs std::terminate / signal hooks so that fatal errors that escape everything are logged.
void install_fatal_error_hook();

}  // namespace logging
