/*
 * Builds a Logger from options and routes records to it. The console appender always exists; the
 * file appender exists only when a logs directory is given and opens. When the file exists, only
 * Error records also go to the console.
 */
#include "logger.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "utf8.hpp"

namespace logging {

Logger::Logger(LoggerOptions const& options)
    : rules_{options.levels},
      console_{options.console_fd,
               options.console_colour.value_or(::isatty(options.console_fd) == 1)} {
    if (!options.logs_dir) return;
    auto const& dir = *options.logs_dir;
    // Checked before anything is opened, so a bad path throws and creates no file.
    if (!is_valid_utf8(dir.native())) {
        throw std::runtime_error(
            fmt::format("Failed to configure roller: logs directory path is not valid UTF-8: {:?}",
                        dir.native()));
    }
    std::string error;
    file_ = RollingFileAppender::open(dir, options.roll_limit, error);
    // A failed open is not fatal: file_ stays null, and append then sends every level to the
    // console.
    if (!file_) console_.append_raw(fmt::format("Failed to create file appender: {}\n", error));
}

void Logger::append(Record const& record) noexcept {
    if (file_) file_->append(record.line());
    if (!file_ || record.level() == Level::Error) console_.append(record);
}

}  // namespace logging
