#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace logging {

/// Severity of a record, from the most to the least severe. A level "passes" a limit when it is
/// at most as verbose as the limit (`level <= limit`).
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// Level rules read from the environment: a default level and levels per module path.
struct LevelConfig {
    std::optional<Level> default_level;          ///< absent: the root logs nothing
    std::map<std::string, Level> module_levels;  ///< applies to the path and everything below it

    friend bool operator==(LevelConfig const&, LevelConfig const&) = default;
};

namespace detail {
/// Most verbose level that any installed rule allows; 0 when nothing passes. Before `install` it
/// is Error, for the stderr fallback of `write`.
extern std::atomic<std::uint8_t> g_max_level;
/// Full check against the installed rules, after the fast reject.
[[nodiscard]] bool enabled_slow(Level level, std::string_view target) noexcept;
/// Formats `format` with `args` straight into the record buffer and writes the record.
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

/// True when a record of `level` for `target` passes the installed rules. A rejected level costs
/// one relaxed atomic load and a compare, so callers check it before formatting an expensive
/// message. Any thread. Before `install`, only Error passes.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) {
        return false;
    }
    return detail::enabled_slow(level, target);
}

/// Writes one record whole: "[<local RFC 3339 time> LEVEL target] message\n", to the installed
/// logger's appenders (the file, and the console subject to its threshold). Any thread; records of
/// different threads never interleave inside a line. Does not check `enabled`. Before `install`
/// the record goes to standard error. Write errors are ignored.
void write(Level level, std::string_view target, std::string_view message);

/// Formats and writes a record if `enabled(level, target)`; the message is formatted directly
/// into the record's buffer. Any thread.
template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) [[unlikely]] {
        detail::vwrite(level, target, format, fmt::make_format_args(args...));
    }
}
/// `log` at Error.
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
/// `log` at Warn.
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
/// `log` at Info.
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
/// `log` at Debug.
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
/// `log` at Trace.
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

/// Bytes of outside text that an Error or Warn record shows before it is cut.
inline constexpr std::size_t kShownBytes = 4096;

/// Text that came from outside the daemon (a frame, a path, a name, process output) as records
/// show it: every control character escaped (`\n`, `\r`, `\t`, `\0`, others as `\u{1b}`; DEL,
/// the C1 controls and the Unicode line and paragraph separators too), so that a record's own line
/// breaks are its only ones. With a `limit` the text is cut after that many bytes (at a character
/// boundary) and followed by "... [N bytes in all]". Other bytes are kept as they are.
struct Outside {
    std::string_view text;
    std::size_t limit = std::string_view::npos;
};

/// Outside text in full, escaped: for Info, Debug and Trace records.
[[nodiscard]] inline Outside outside(std::string_view text) noexcept { return Outside{text}; }

/// Outside text escaped and cut at `kShownBytes`: for Error and Warn records.
[[nodiscard]] inline Outside outside_cut(std::string_view text) noexcept {
    return Outside{text, kShownBytes};
}

/// Appends `shown` to `out` as records show it.
void append_outside(std::string& out, Outside shown);

/// True when `text` holds a character that `append_outside` escapes.
[[nodiscard]] bool needs_escape(std::string_view text) noexcept;

/// Name of the log-level environment variable.
inline constexpr char const* kLevelVariable = "VEKHOST_LOG";

/// Parses the text of the log-level variable: split at every comma (no trimming) into directives;
/// a directive is a level word, or "module=level" (split at every "="). Level words are compared
/// lower-cased with error, warn, info, debug and trace. Directives that do not parse (other
/// words such as "off" or "", or more than one "=") are skipped silently; later directives replace
/// earlier ones. The empty text yields no default level and no module levels.
[[nodiscard]] LevelConfig parse_level_config(std::string_view text);

/// Reads and parses `kLevelVariable`; nothing when it is unset or its value is not valid UTF-8.
/// Reads the environment, so call it before other threads may change it.
[[nodiscard]] std::optional<LevelConfig> read_level_config();

/// Rules used when the variable is unset: default level Error, no module levels.
[[nodiscard]] LevelConfig default_level_config();

/// Installs the process-wide logger, which lives until the process exits: the console appender on
/// standard output (level coloured when it is a terminal) and, with `logs_dir`, the rolling file
/// "vekhost.log" in that directory (opened for appending, created with mode 0600, rolled above
/// 10485760 bytes into "vekhost.0.log" .. "vekhost.15.log"). With the file the console passes only
/// Error records. A file that cannot be opened is not an error: "Failed to create file appender: "
/// and the reason are printed on standard output and the console then passes every level.
/// Sets the global maximum level to the most verbose level any rule allows.
/// Call once, from the main thread, before other threads log.
/// Throws std::runtime_error:
/// - "failed to configure logger" when a logger is already installed (nothing else happens);
/// - "Failed to configure logger: invalid module path ..." when a module path of `config` is
///   empty or not a "::"-separated path of non-empty names;
/// - "Failed to configure roller: logs directory path is not valid UTF-8: ..." when `logs_dir`
///   is not valid UTF-8.
void install(LevelConfig const& config, std::optional<std::filesystem::path> const& logs_dir);

/// Creates `path` and its missing parents as directories readable by the owner only (mode 0700,
/// further limited by the umask); directories that exist already are left as they are. Returns
/// the error of the first failing step (a non-directory in the way is `not_a_directory`), or an
/// empty code. Any thread; blocking.
[[nodiscard]] std::error_code create_private_directories(
    std::filesystem::path const& path) noexcept;

/// Logs a fatal error at Error, target "logging": "thread '" + name + "' " + description + "\n "
/// + a backtrace of the calling thread. `thread_name` empty means "<unnamed>". Any thread.
/// Subject to the level rules like any record. Used by the terminate hook, by the task launcher
/// for exceptions that end a task, and by `main` for one that ends the main thread (which then
/// exits with status 101).
void report_fatal(std::string_view thread_name, std::string_view description) noexcept;

/// Installs a std::terminate handler: an exception escaping a thread (or any other call of
/// std::terminate) is logged by `report_fatal` with the thread's name, then the process aborts.
/// Nothing is printed on standard error. Call once from the main thread, after `install`.
void install_fatal_error_hook();

}  // namespace logging

/// Formats `logging::Outside` as records show it.
template <>
struct fmt::formatter<logging::Outside> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context>
    auto format(logging::Outside const& shown, Context& ctx) const {
        if (shown.text.size() <= shown.limit && !logging::needs_escape(shown.text)) {
            return std::copy(shown.text.begin(), shown.text.end(), ctx.out());
        }
        std::string text;
        logging::append_outside(text, shown);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
