#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/charset.hpp"
#include "fs/protocol_path.hpp"
#include "fs/sha1.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

// The blocking file-system work behind the file-system service. Every function here blocks on the
// file system: the service runs it on the blocking pool (util::run_blocking), never on an I/O
// thread. Errors are returned with the context the service reports ("path: " + path unless said
// otherwise), ready for `to_io_error`; errors that are not I/O errors become call failures. Paths
// in messages are local paths as text (invalid UTF-8 shown as U+FFFD). Nothing here knows JSON.

namespace fs {

/// What the client learns about one file from its status.
struct FileAttributes {
    bool is_directory = false;
    bool is_special = false;  // neither regular file, directory nor symbolic link
    bool is_symlink = false;
    bool is_readonly = false;  // no write bit (mask 0222) set, whatever the caller's rights
    bool is_hidden = false;    // the last path component is valid UTF-8 and begins with "."
    bool case_sensitivity = true;
    std::uint64_t length = 0;         // bytes
    std::uint64_t last_modified = 0;  // milliseconds since 1970-01-01 UTC; 0 before 1970
    friend bool operator==(FileAttributes const&, FileAttributes const&) = default;
};

/// Builds `FileAttributes` from a status (stat, lstat or fstat) and the path it was read for.
/// "Hidden" looks at the path's last component: none for "/" or a path ending in "..", and a
/// trailing "/" or "/." is ignored. Pure.
[[nodiscard]] FileAttributes file_attributes_from_stat(struct stat const& status,
                                                       std::filesystem::path const& path);

/// One directory entry.
struct FileInfo {
    std::string name;           // invalid UTF-8 replaced by U+FFFD
    bool is_directory = false;  // the entry itself: a link to a directory is not one
    std::optional<FileAttributes> attributes;
    std::optional<std::vector<std::uint8_t>> content_sha1;  // never filled here
    friend bool operator==(FileInfo const&, FileInfo const&) = default;
};

/// How an operation treats its target: create it when absent (`Create`), require it (`Existing`),
/// or require its absence (`New`).
enum class OpenMode { Create, Existing, New };

/// The word of a mode in log lines and error contexts: "Create", "Existing", "New".
[[nodiscard]] std::string_view to_string(OpenMode mode) noexcept;

/// The entries of a directory in the order the system returns them, without "." and "..";
/// with `with_attrs`, each with the attributes of its own (lstat) status. An error anywhere ends
/// the listing. Context "path: " + path.
[[nodiscard]] util::Result<std::vector<FileInfo>> list_directory(std::filesystem::path const& path,
                                                                 bool with_attrs);

/// The attributes of `path`, following symbolic links (stat) or not (lstat). Context "path: ".
[[nodiscard]] util::Result<FileAttributes> file_attributes(std::filesystem::path const& path,
                                                           bool follow_symlinks);

/// Opens the file for reading only, for a read pump ("readFile"), hashing or charset detection,
/// without waiting on it: a FIFO opens at once, writer or not, and reads of it never block (see
/// `read_step`). Context "path: " + path.
[[nodiscard]] util::Result<util::UniqueFd> open_for_reading(std::filesystem::path const& path);

/// How a `read_step` ended.
enum class ReadStep {
    Done,  ///< the end of the file, or `consume` has seen enough
    More,  ///< `budget` bytes were read; call again
    Wait,  ///< nothing to read yet (a FIFO or terminal that waits for its writer): wait until the
           ///< descriptor is readable, then call again
};

/// One step of reading a descriptor opened by `open_for_reading`: reads into `buffer` and hands
/// each piece read to `consume` (which returns true once it has seen enough), until one of the
/// ends of `ReadStep`. Bounded work, so a caller can check between steps whether it was given up
/// (an endless device such as /dev/zero never ends by itself). Errors: read's, without context.
[[nodiscard]] util::Result<ReadStep> read_step(
    int fd, std::span<std::byte> buffer, std::size_t budget,
    std::function<bool(std::span<std::byte const>)> const& consume);

/// The attributes of an open file (fstat, so links were followed by the open) under the name
/// `path`. Context "path: " + path.
[[nodiscard]] util::Result<FileAttributes> attributes_of_open_file(
    int fd, std::filesystem::path const& path);

/// The canonical path (realpath) as a protocol path. Errors of the resolution have the context
/// "path: " + path; a result that cannot be converted fails with the conversion's plain error.
[[nodiscard]] util::Result<ProtocolPath> canonicalize(std::filesystem::path const& path);

/// The target of the symbolic link at `path`, not resolved further; a relative target is joined to
/// the directory containing the link, without normalisation ("/a/l" -> "../b" gives a, .., b).
/// readlink errors have the context "path: " + path. A relative link path (a Windows root) with a
/// relative target fails with the plain error of `from_local_path`.
[[nodiscard]] util::Result<ProtocolPath> read_symlink(std::filesystem::path const& path);

/// True when both paths, opened for reading, are one file (same device and inode): hard links and
/// links through symbolic links count. Context "source: " + source + ", target: " + target.
[[nodiscard]] util::Result<bool> same_file(std::filesystem::path const& source,
                                           std::filesystem::path const& target);

/// Opens the file for reading, then changes its mode (chmod, following links): with `executable`
/// mode | 0111, otherwise mode & 0666 (which also clears set-id and sticky bits). Context "path: ".
[[nodiscard]] util::Result<void> set_executable(std::filesystem::path const& path, bool executable);

/// Creates the directory and every missing parent (mode 0777 reduced by the umask). An existing
/// directory is a success; a file at the path gives EEXIST, a parent that is not a directory
/// ENOTDIR. Context "path: ".
[[nodiscard]] util::Result<void> create_directory_all(std::filesystem::path const& path);

/// Deletes what is at `path`: nothing when its status (following links) cannot be read, so a
/// missing path or a dangling link is a success; a directory recursively (links inside removed,
/// not followed) or, without `recursive`, only when empty; anything else, a link to a directory
/// included, is unlinked. Context "path: ".
[[nodiscard]] util::Result<void> delete_path(std::filesystem::path const& path, bool recursive);

/// The open-mode check of a move or copy target (status following links): `Existing` fails with
/// `Error::io_kind(ENOENT, "entity not found")` when it cannot be read, `New` with
/// `Error::io_kind(EEXIST, "entity already exists")` when it can. No context.
[[nodiscard]] util::Result<void> check_open_mode(std::filesystem::path const& target,
                                                 OpenMode mode);

/// Renames `source` to `target` (atomic replacement of an existing file; no copy across file
/// systems, which fails with EXDEV) after the open-mode check. With `New`, a target that is the
/// same file as the source (another hard link) passes the check. Context "source: " + source +
/// ", target: " + target + ", open_mode: " + mode.
[[nodiscard]] util::Result<void> move_file(std::filesystem::path const& source,
                                           std::filesystem::path const& target, OpenMode mode);

// "copyDirectory" runs fs::copy_dir directly: its errors carry their own contexts.

/// Copies the regular file `source` to `target` (fs::copy_regular_file: created or truncated,
/// given the source's permission bits) after the open-mode check. Context "copy from " + source +
/// " to " + target + ", open_mode: " + mode.
[[nodiscard]] util::Result<void> copy_file(std::filesystem::path const& source,
                                           std::filesystem::path const& target, OpenMode mode);

}  // namespace fs

/// Formats an `OpenMode` as its word.
template <>
struct fmt::formatter<fs::OpenMode> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(fs::OpenMode mode, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(fs::to_string(mode), ctx);
    }
};
