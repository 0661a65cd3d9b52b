#include "logging/logging.hpp"

#include <cstdio>
#include <mutex>

// First cut: console only. The file appender, colours and the fatal-error hook come next.
namespace logging {
namespace {
std::mutex g_mutex;
LevelConfig g_config{Level::Error, {}};
}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
    Level limit{};
    bool have = false;
    std::size_t best = 0;
    for (auto const& [module, module_level] : g_config.module_levels) {
        bool const covers = target.starts_with(module) &&
                            (target.size() == module.size() ||
                             target.substr(module.size()).starts_with("::"));
        if (covers && module.size() >= best) {
            best = module.size();
            limit = module_level;
            have = true;
        }
    }
    if (!have) {
        if (!g_config.default_level) return false;
        limit = *g_config.default_level;
    }
    return level <= limit;
}

void write(Level level, std::string_view target, std::string_view message) {
    static constexpr std::string_view kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::string line =
        fmt::format("[{} {}] {}\n", kNames[static_cast<int>(level)], target, message);
    std::lock_guard lock{g_mutex};
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

LevelConfig parse_level_config(std::string_view) { return default_level_config(); }
std::optional<LevelConfig> read_level_config() { return std::nullopt; }
LevelConfig default_level_config() { return LevelConfig{Level::Error, {}}; }

void install(LevelConfig const& config, std::optional<std::filesystem::path> const&) {
    g_config = config;
}

void report_fatal(std::string_view thread_name, std::string_view description) noexcept {
    write(Level::Error, "logging",
          fmt::format("thread '{}' {}", thread_name.empty() ? "<unnamed>" : thread_name,
                      description));
}

void install_fatal_error_hook() {}

}  // namespace logging
