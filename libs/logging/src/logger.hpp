#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "appenders.hpp"
#include "level_rules.hpp"
#include "logging/logging.hpp"
#include "record.hpp"

namespace logging {

/// What a `Logger` is built from.
struct LoggerOptions {
    LevelConfig levels{};
    std::optional<std::filesystem::path> logs_dir{};  ///< with it, the rolling "vekhost.log" there
    int console_fd = STDOUT_FILENO;                   ///< not owned
    std::optional<bool> console_colour{};  ///< default: whether `console_fd` is a terminal
    std::uint64_t roll_limit = kRollLimit;
};

/// The level rules and the appenders of one logging set-up; `install` makes one process-wide.
/// Immutable apart from its appenders, which lock themselves, so any thread may use it.
class Logger {
public:
    /// Opens the file appender if a logs directory is given. A file that cannot be opened is
    /// reported on the console as "Failed to create file appender: <reason>" and left out.
    /// Throws std::runtime_error for an invalid module path ("Failed to configure logger: ...")
    /// or a logs directory path that is not valid UTF-8 ("Failed to configure roller: ...").
    explicit Logger(LoggerOptions const& options);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
        return rules_.enabled(level, target);
    }
    /// The most verbose level any rule allows, as its number; 0 when nothing passes.
    [[nodiscard]] std::uint8_t max_level() const noexcept { return rules_.max_level(); }
    /// Whether the rolling file appender exists.
    [[nodiscard]] bool has_file() const noexcept { return file_ != nullptr; }

    /// Writes `record` to the file, and to the console if it passes the console's threshold (Error
    /// only when the file exists, every level otherwise). Does not check the level rules.
    void append(Record const& record) noexcept;

private:
    LevelRules rules_;
    ConsoleAppender console_;
    std::unique_ptr<RollingFileAppender> file_;
};

}  // namespace logging
