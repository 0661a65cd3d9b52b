/*
 * Holds the process-wide logging state: g_logger, set at most once by install, and
 * detail::g_max_level. Before install, enabled_slow passes Error only and vwrite sends records to
 * an uncoloured standard-error console; afterwards both use the installed Logger.
 * create_private_directories builds a directory chain with owner-only mode.
 */
#include "logging/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "logger.hpp"
#include "record.hpp"

namespace logging {

// Error passes before install, so that failures before start-up installs the logger (and in
// other libraries' tests, which never install one) still reach standard error.
std::atomic<std::uint8_t> detail::g_max_level{static_cast<std::uint8_t>(Level::Error)};

namespace {
// Set once by install and never destroyed: threads may log until the process exits.
std::atomic<Logger*> g_logger{nullptr};
// Makes the check for an existing logger and the store of the new one a single step for concurrent
// install calls; readers load g_logger atomically without taking it.
std::mutex g_install_mutex;

// A function-local static is built on first use with thread-safe initialisation, so records logged
// before install still have a console.
ConsoleAppender& fallback_console() {
    static ConsoleAppender console{STDERR_FILENO, false};
    return console;
}
}  // namespace

bool detail::enabled_slow(Level level, std::string_view target) noexcept {
    // Acquire pairs with the release store in install, so a thread that sees the pointer also sees
    // the fully built Logger.
    Logger const* const logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return level == Level::Error;
    return logger->enabled(level, target);
}

void detail::vwrite(Level level, std::string_view target, fmt::string_view format,
                    fmt::format_args args) {
    Record const record{level, target, format, args};
    if (Logger* const logger = g_logger.load(std::memory_order_acquire)) {
        logger->append(record);
    } else {
        fallback_console().append(record);
    }
}

void write(Level level, std::string_view target, std::string_view message) {
    detail::vwrite(level, target, "{}", fmt::make_format_args(message));
}

void install(LevelConfig const& config, std::optional<std::filesystem::path> const& logs_dir) {
    std::lock_guard lock{g_install_mutex};
    // A second install throws and leaves the first logger in place.
    if (g_logger.load(std::memory_order_relaxed) != nullptr) {
        throw std::runtime_error("failed to configure logger");
    }
    auto* const logger = new Logger(LoggerOptions{.levels = config, .logs_dir = logs_dir});
    g_logger.store(logger, std::memory_order_release);
    // Stored after the pointer is published, so until this line g_max_level still holds the
    // pre-install value.
    detail::g_max_level.store(logger->max_level(), std::memory_order_relaxed);
}

// Creates each prefix of the path in turn with mode 0700. An existing component is accepted only
// if stat reports a directory, so "a/file/b" fails with not_a_directory at "a/file". Existing
// directories keep their own mode. An empty path gives no_such_file_or_directory.
std::error_code create_private_directories(std::filesystem::path const& path) noexcept {
    if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    try {
        std::filesystem::path prefix;
        for (auto const& part : path) {
            prefix /= part;
            if (::mkdir(prefix.c_str(), 0700) == 0) continue;
            // errno is saved at once, before stat can overwrite it.
            int const mkdir_error = errno;
            if (mkdir_error != EEXIST) return {mkdir_error, std::generic_category()};
            struct stat st {};
            if (::stat(prefix.c_str(), &st) != 0) return {errno, std::generic_category()};
            if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
        }
    } catch (std::bad_alloc const&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
}

}  // namespace logging
