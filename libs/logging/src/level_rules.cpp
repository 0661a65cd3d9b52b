/*
 * Turns a LevelConfig into lookup rules. The constructor checks each module path, raises
 * max_level_ to the highest level it sees, and orders the paths longest first. Because of that
 * order, limit can return the first match as the most specific one. After construction the rules
 * are only read.
 */
#include "level_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace logging {

// Every "::"-separated name must be non-empty and free of ':'; "a::b" passes, "a:::b" leaves ":b"
// and fails, "a::" leaves an empty name and fails.
bool is_valid_module_path(std::string_view path) noexcept {
    for (;;) {
        auto const at = path.find("::");
        auto const name = path.substr(0, at);
        if (name.empty() || name.find(':') != std::string_view::npos) return false;
        if (at == std::string_view::npos) return true;
        path.remove_prefix(at + 2);
    }
}

LevelRules::LevelRules(LevelConfig const& config) : default_level_{config.default_level} {
    if (default_level_) max_level_ = static_cast<std::uint8_t>(*default_level_);
    for (auto const& [path, level] : config.module_levels) {
        if (!is_valid_module_path(path)) {
            throw std::runtime_error(
                fmt::format("Failed to configure logger: invalid module path \"{}\"", path));
        }
        modules_.emplace_back(path, level);
        max_level_ = std::max(max_level_, static_cast<std::uint8_t>(level));
    }
    // Ordering by length alone is enough, because any two paths that both match one target nest,
    // and the longer one is the nearer ancestor.
    std::stable_sort(modules_.begin(), modules_.end(),
                     [](auto const& a, auto const& b) { return a.first.size() > b.first.size(); });
}

std::optional<Level> LevelRules::limit(std::string_view target) const noexcept {
    for (auto const& [path, level] : modules_) {
        // The "::" test after the prefix keeps "rpc" from matching "rpcx" while still matching
        // "rpc::socket".
        if (target.starts_with(path) &&
            (target.size() == path.size() || target.substr(path.size()).starts_with("::"))) {
            return level;
        }
    }
    return default_level_;
}

}  // namespace logging
