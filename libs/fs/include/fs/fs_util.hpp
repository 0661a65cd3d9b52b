#pragma once

#include <filesystem>

#include "util/error.hpp"
#include "util/lifetime.hpp"

namespace fs {

/// Text of the error for a copy source that is not a regular file (kind: invalid input, EINVAL).
inline constexpr std::string_view kNotRegularFileText =
    "the source path is neither a regular file nor a symlink to a regular file";

/// Copies the file `source` (a regular file, or a symbolic link to one) to `target`: creates or
/// truncates `target`, copies every byte, then gives it the permission bits of the source
/// (mode & 07777), also when the target existed before with other bits. A FIFO, socket, device or
/// directory as source fails with `kNotRegularFileText` without blocking. When `target` is the same
/// file as `source` the copy fails (EINVAL, "the source and the target are the same file") before
/// anything is truncated. Errors carry no context. Blocking; call it on the blocking pool.
[[nodiscard]] util::Result<void> copy_regular_file(std::filesystem::path const& source,
                                                   std::filesystem::path const& target);

/// Copies the tree at `source` to `target`, which must not exist yet while its parent must. Both
/// paths must be absolute (a plain error otherwise). Statuses follow symbolic links: links to files
/// are copied as files, links to directories as directories with their contents, and a dangling
/// link fails the copy. Paths are taken from a stack (the last entry of a listing is copied first).
/// Before each path the copy checks `lifetime`: once it has ended the copy stops with success,
/// leaving what was copied. The first error ends the copy, keeping what was copied; its context is
/// "metadata of " + path, "fs::create_dir " + destination, "fs::set_permissions " + destination,
/// "read_dir " + path, or "fs::copy " + path + " to " + destination (an error while reading a
/// directory entry has none). The destination of `source` itself is `target` + "/". Directories are
/// created with mode 0777 reduced by the umask, then given the source directory's permission bits.
/// Blocking; call it on the blocking pool.
[[nodiscard]] util::Result<void> copy_dir(std::filesystem::path const& source,
                                          std::filesystem::path const& target,
                                          util::LifetimeRef lifetime);

/// Removes `path` with everything below it. Symbolic links are removed, never followed; a path
/// that is not a directory is simply unlinked. A missing `path` is an error (ENOENT). The first
/// error ends the removal, without context. Blocking; call it on the blocking pool.
[[nodiscard]] util::Result<void> remove_tree(std::filesystem::path const& path);

}  // namespace fs
