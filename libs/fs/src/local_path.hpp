#pragma once

#include <filesystem>
#include <optional>

#include "util/error.hpp"

namespace fs {

/// The directory containing the last component of `path`, textually: "/a/b/" -> "/a", "/a" -> "/",
/// "a" -> "" (the working directory). Trailing "/" and "." components are ignored. Nothing for "/"
/// and the empty path.
[[nodiscard]] std::optional<std::filesystem::path> parent_of(std::filesystem::path const& path);

/// What the symbolic link at `path` points to (readlink), without context.
[[nodiscard]] util::Result<std::filesystem::path> read_link(std::filesystem::path const& path);

/// `target` of the link at `link`: itself when absolute, otherwise joined to the link's parent.
/// A plain error when the link has no parent.
[[nodiscard]] util::Result<std::filesystem::path> resolve_link_target(
    std::filesystem::path const& link, std::filesystem::path const& target);

}  // namespace fs
