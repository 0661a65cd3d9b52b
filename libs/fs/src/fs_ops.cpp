/*
 * Carries out the file-system service's operations on a POSIX host: listing, attributes, bounded
 * reads, path and link resolution, the executable bits, and creating, deleting, moving and
 * copying. A failing system call becomes `util::Error::from_os(errno)`. Public functions add a
 * context naming the path, or the source and target, so `to_io_error` still classifies the
 * innermost cause. Moves and copies first check the `OpenMode` against the target, and every
 * attribute record is built by `file_attributes_from_stat`.
 */
#include "fs/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "fs/fs_util.hpp"
#include "local_path.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fs {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

std::string path_context(std::filesystem::path const& path) {
    return "path: " + util::display(path);
}

// The last component of `path` for the "hidden" test: "." components and trailing separators are
// skipped; ".." (or nothing at all) has no name.
std::optional<std::string_view> last_component(std::string_view path) {
    // Keeps the last component that is neither empty nor ".": "/a/b/./" gives "b", while "/" and
    // "" give nothing.
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto const component = path.substr(start, end - start);
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    // "/a/.." has ".." as its last component and so no name, which makes it never hidden.
    if (last == "..") return std::nullopt;
    return last;
}

util::Result<struct stat> fstat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return util::Error::from_os(errno);
    return st;
}

// Both opened for reading, then compared by device and inode. Errors without context.
util::Result<bool> same_file_raw(std::filesystem::path const& source,
                                 std::filesystem::path const& target) {
    // Both paths must open for reading; the answer compares device and inode of the two opened
    // files.
    auto a = util::open_fd(source, O_RDONLY);
    if (!a) return a.error();
    auto b = util::open_fd(target, O_RDONLY);
    if (!b) return b.error();
    auto sa = fstat_fd(a->get());
    if (!sa) return sa.error();
    auto sb = fstat_fd(b->get());
    if (!sb) return sb.error();
    return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

bool exists_following_links(std::filesystem::path const& path) {
    struct stat st {};
    // stat follows links, so a dangling link counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view to_string(OpenMode mode) noexcept {
    switch (mode) {
        case OpenMode::Create:
            return "Create";
        case OpenMode::Existing:
            return "Existing";
        case OpenMode::New:
            break;
    }
    // New falls out of the switch to this return, so any value the switch does not list also gives
    // "New".
    return "New";
}

FileAttributes file_attributes_from_stat(struct stat const& status,
                                         std::filesystem::path const& path) {
    FileAttributes attrs;
    auto const type = status.st_mode & S_IFMT;
    attrs.is_directory = type == S_IFDIR;
    attrs.is_symlink = type == S_IFLNK;
    // Anything but a regular file, a directory or a link, such as a FIFO, socket or device, is
    // special.
    attrs.is_special = type != S_IFREG && type != S_IFDIR && type != S_IFLNK;
    // Read-only means no write bit for owner, group or others; 0444 is read-only, 0644 is not.
    attrs.is_readonly = (status.st_mode & 0222) == 0;
    auto const name = last_component(path.native());
    // Hidden needs a leading dot and a name that is valid UTF-8.
    attrs.is_hidden = name && name->starts_with('.') && util::is_valid_utf8(*name);
    attrs.length = static_cast<std::uint64_t>(status.st_size);
    auto const& mtime = status.st_mtim;
    // Milliseconds since the epoch, truncated: tv_sec 1 and tv_nsec 2,500,000 give 1002; times
    // before the epoch become 0.
    attrs.last_modified = mtime.tv_sec < 0
                              ? 0
                              : static_cast<std::uint64_t>(mtime.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(mtime.tv_nsec) / 1'000'000;
    return attrs;
}

util::Result<std::vector<FileInfo>> list_directory(std::filesystem::path const& path,
                                                   bool with_attrs) {
    auto fail = [&](int error) { return util::Error::from_os(error).context(path_context(path)); };
    std::unique_ptr<DIR, DirCloser> dir{::opendir(path.c_str())};
    if (!dir) return fail(errno);
    int const dir_fd = ::dirfd(dir.get());
    std::vector<FileInfo> entries;
    while (true) {
        // readdir returns null both at the end and on failure, so errno is cleared first to tell
        // them apart.
        errno = 0;
        dirent const* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(errno);
            return entries;
        }
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..") continue;
        FileInfo info;
        info.name = util::to_utf8_lossy(name);
        // Stats an entry only when attributes are wanted or the directory did not report its type.
        // AT_SYMLINK_NOFOLLOW makes a link to a directory count as not a directory. One failing
        // fstatat fails the whole listing.
        if (with_attrs || entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
            info.is_directory = S_ISDIR(st.st_mode);
            // The full path is passed so that the hidden test sees the entry's own name.
            if (with_attrs) info.attributes = file_attributes_from_stat(st, path / name);
        } else {
            info.is_directory = entry->d_type == DT_DIR;
        }
        entries.push_back(std::move(info));
    }
}

util::Result<FileAttributes> file_attributes(std::filesystem::path const& path,
                                             bool follow_symlinks) {
    struct stat st {};
    int const rc = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return util::Error::from_os(errno).context(path_context(path));
    return file_attributes_from_stat(st, path);
}

util::Result<util::UniqueFd> open_for_reading(std::filesystem::path const& path) {
    // O_NONBLOCK lets opening a FIFO return at once and lets `read_step` report Wait on EAGAIN;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    auto file = util::open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return file.error().context(path_context(path));
    return file;
}

util::Result<ReadStep> read_step(int fd, std::span<std::byte> buffer, std::size_t budget,
                                 std::function<bool(std::span<std::byte const>)> const& consume) {
    std::size_t read = 0;
    // The budget is checked before each read, so it can be passed by up to one buffer: budget
    // 10000 with an 8192-byte buffer reads twice, up to 16384. A budget of 0 gives More without
    // reading.
    while (read < budget) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return ReadStep::Wait;
            return util::Error::from_os(errno);
        }
        if (n == 0) return ReadStep::Done;
        read += static_cast<std::size_t>(n);
        // Done either at end of file or as soon as `consume` asks to stop; EINTR is retried and
        // EAGAIN becomes Wait.
        if (consume(buffer.first(static_cast<std::size_t>(n)))) return ReadStep::Done;
    }
    return ReadStep::More;
}

util::Result<FileAttributes> attributes_of_open_file(int fd, std::filesystem::path const& path) {
    auto st = fstat_fd(fd);
    if (!st) return st.error().context(path_context(path));
    return file_attributes_from_stat(*st, path);
}

util::Result<ProtocolPath> canonicalize(std::filesystem::path const& path) {
    // realpath resolves every link, "." and "..", so the path must exist; the buffer it allocates
    // is released with free.
    std::unique_ptr<char, decltype(&::free)> resolved{::realpath(path.c_str(), nullptr), &::free};
    if (!resolved) return util::Error::from_os(errno).context(path_context(path));
    return from_local_path(std::filesystem::path{resolved.get()});
}

util::Result<ProtocolPath> read_symlink(std::filesystem::path const& path) {
    auto target = read_link(path);
    if (!target) return target.error().context(path_context(path));
    auto answer = resolve_link_target(path, *target);
    // An error from resolving the link's target is passed on without further context.
    if (!answer) return answer.error();
    return from_local_path(*answer);
}

util::Result<bool> same_file(std::filesystem::path const& source,
                             std::filesystem::path const& target) {
    auto same = same_file_raw(source, target);
    if (!same) {
        return same.error().context("source: " + util::display(source) +
                                    ", target: " + util::display(target));
    }
    return same;
}

util::Result<void> set_executable(std::filesystem::path const& path, bool executable) {
    auto fail = [&](util::Error const& e) { return e.context(path_context(path)); };
    auto file = util::open_fd(path, O_RDONLY);
    if (!file) return fail(file.error());
    auto st = fstat_fd(file->get());
    if (!st) return fail(st.error());
    // Setting adds x for owner, group and others (0644 to 0755). Clearing masks with 0666, which
    // also drops the setuid, setgid and sticky bits (04755 to 0644).
    mode_t const mode = executable ? (st->st_mode | 0111) : (st->st_mode & 0666);
    // mode & 07777 drops the file-type bits from st_mode before chmod.
    if (::chmod(path.c_str(), mode & 07777) != 0) return fail(util::Error::from_os(errno));
    return {};
}

util::Result<void> create_directory_all(std::filesystem::path const& path) {
    auto fail = [&](int error) { return util::Error::from_os(error).context(path_context(path)); };
    auto is_dir = [](std::filesystem::path const& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // Walk up to the first ancestor that exists (or can be made), then create downwards.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path current = path;
    while (true) {
        if (current.empty()) break;  // a relative path whose every level is missing
        // Walks up until a mkdir succeeds or finds an existing directory. For /a/b/c with only /a
        // present, /a/b/c and /a/b are recorded as missing, and /a fails with EEXIST but is a
        // directory. The second loop then creates /a/b and /a/b/c.
        if (::mkdir(current.c_str(), 0777) == 0) break;
        int const error = errno;
        if (error != ENOENT) {
            if (is_dir(current)) break;  // made meanwhile, or already there
            return fail(error);
        }
        auto parent = parent_of(current);
        // A level without a parent keeps the ENOENT of the failed mkdir.
        if (!parent) return fail(error);
        missing.push_back(std::move(current));
        current = std::move(*parent);
    }
    while (!missing.empty()) {
        // EEXIST on a directory is accepted because another caller may create the same level
        // meanwhile.
        if (::mkdir(missing.back().c_str(), 0777) != 0 &&
            !(errno == EEXIST && is_dir(missing.back()))) {
            return fail(errno);
        }
        missing.pop_back();
    }
    return {};
}

util::Result<void> delete_path(std::filesystem::path const& path, bool recursive) {
    // A missing path, including a dangling link, counts as already deleted and succeeds.
    if (!exists_following_links(path)) return {};
    auto fail = [&](util::Error const& e) { return e.context(path_context(path)); };
    struct stat st {};
    // lstat so that a link to a directory is unlinked rather than descended into.
    if (::lstat(path.c_str(), &st) != 0) return fail(util::Error::from_os(errno));
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            if (auto removed = fs::remove_tree(path); !removed) return fail(removed.error());
        } else if (::rmdir(path.c_str()) != 0) {
            return fail(util::Error::from_os(errno));
        }
        return {};
    }
    if (::unlink(path.c_str()) != 0) return fail(util::Error::from_os(errno));
    return {};
}

util::Result<void> check_open_mode(std::filesystem::path const& target, OpenMode mode) {
    switch (mode) {
        case OpenMode::Create:
            return {};
        case OpenMode::Existing:
            // These errors carry an I/O kind, so `to_io_error` maps them to FileNotFound and
            // FileAlreadyExists.
            if (!exists_following_links(target))
                return util::Error::io_kind(ENOENT, "entity not found");
            return {};
        case OpenMode::New:
            if (exists_following_links(target))
                return util::Error::io_kind(EEXIST, "entity already exists");
            return {};
    }
    return {};
}

util::Result<void> move_file(std::filesystem::path const& source,
                             std::filesystem::path const& target, OpenMode mode) {
    auto fail = [&](util::Error const& e) {
        return e.context("source: " + util::display(source) + ", target: " + util::display(target) +
                         ", open_mode: " + std::string{to_string(mode)});
    };
    bool same = false;
    // When the existing target is the same file (device and inode) as the source, the New check is
    // skipped and the rename goes ahead.
    if (mode == OpenMode::New && exists_following_links(target)) {
        auto compared = same_file_raw(source, target);
        if (!compared) return fail(compared.error());
        same = *compared;
    }
    if (!same) {
        if (auto checked = check_open_mode(target, mode); !checked) return fail(checked.error());
    }
    // For Create and Existing, rename replaces an existing target.
    if (::rename(source.c_str(), target.c_str()) != 0) return fail(util::Error::from_os(errno));
    return {};
}

util::Result<void> copy_file(std::filesystem::path const& source,
                             std::filesystem::path const& target, OpenMode mode) {
    auto fail = [&](util::Error const& e) {
        return e.context("copy from " + util::display(source) + " to " + util::display(target) +
                         ", open_mode: " + std::string{to_string(mode)});
    };
    // The mode is checked first, so Existing and New fail before `copy_regular_file` touches
    // anything.
    if (auto checked = check_open_mode(target, mode); !checked) return fail(checked.error());
    if (auto copied = fs::copy_regular_file(source, target); !copied) return fail(copied.error());
    return {};
}

}  // namespace fs
