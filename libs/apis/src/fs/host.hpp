#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace apis {

/// The host's name as the system reports it (invalid UTF-8 replaced), or "undefined" after a Warn
/// line when the system cannot tell.
[[nodiscard]] std::string host_name();

/// HOME when set and not empty, else the user database's entry of the current user.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();

}  // namespace apis
