#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace test_support {

/// Writes `contents` to `path` (replacing it) and gives it `mode`; a failure fails the test.
void write_file(std::filesystem::path const& path, std::string const& contents,
                mode_t mode = 0644);

/// The whole contents of `path` (empty when it cannot be read).
[[nodiscard]] std::string read_file(std::filesystem::path const& path);

/// The permission bits of `path` itself (not following a symbolic link).
[[nodiscard]] mode_t mode_of(std::filesystem::path const& path);

}  // namespace test_support
