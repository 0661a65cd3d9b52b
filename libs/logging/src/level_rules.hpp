#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logging.hpp"

namespace logging {

/// The level rules of a `LevelConfig` arranged for lookup. Immutable, so any thread may query it.
class LevelRules {
public:
    /// Throws std::runtime_error("Failed to configure logger: invalid module path ...") when a
    /// module path is empty or not "::"-separated non-empty names.
    explicit LevelRules(LevelConfig const& config);

    /// The limit for `target`: the level of the longest module path that is `target` or an
    /// ancestor of it ("rpc" covers "rpc::socket", not "rpcx"), else the default level; nothing
    /// when no rule applies.
    [[nodiscard]] std::optional<Level> limit(std::string_view target) const noexcept;

    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
        auto const l = limit(target);
        return l && level <= *l;
    }

    /// The most verbose level any rule allows, as its number; 0 when no rule allows anything.
    [[nodiscard]] std::uint8_t max_level() const noexcept { return max_level_; }

private:
    std::optional<Level> default_level_;
    std::vector<std::pair<std::string, Level>> modules_;  // longest path first
    std::uint8_t max_level_ = 0;
};

/// True when `path` is one or more non-empty names joined by "::".
[[nodiscard]] bool is_valid_module_path(std::string_view path) noexcept;

}  // namespace logging
