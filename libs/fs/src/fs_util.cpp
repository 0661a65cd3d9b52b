/*
 * Removes and copies file trees through POSIX calls. remove_tree unlinks a non-directory outright;
 * for a directory, remove_contents reads entries relative to an open descriptor and empties and
 * removes subdirectories depth first, and remove_tree then removes the directory itself. copy_dir
 * walks the source with an explicit stack, recreating directories with the source's permission
 * bits and passing every other entry to copy_regular_file, which accepts only regular files and
 * refuses to copy a file onto itself. Errors keep the OS code, and copy_dir adds the failed step
 * and path.
 */
#include "fs/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fs {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// True only for exactly "." or ".."; names such as ".x" or "..." are real entries. Each later byte
// is read only after the previous one matched, so the check stops at the terminating NUL.
bool is_dot_or_dot_dot(char const* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Empties the directory open as `dir_fd` (which it takes over), depth first.
util::Result<void> remove_contents(util::UniqueFd dir_fd) {
    int const fd = dir_fd.get();
    DirHandle dir{::fdopendir(fd)};
    if (!dir) return util::Error::from_os(errno);
    static_cast<void>(dir_fd.release());  // closedir closes it now
    while (true) {
        // readdir returns null both at the end and on failure; clearing errno first tells the two
        // apart.
        errno = 0;
        dirent const* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return util::Error::from_os(errno);
            return {};
        }
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems leave d_type unknown, and fstatat without following links then
        // decides. A symlink to a directory therefore counts as a non-directory and is unlinked,
        // not descended into.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return util::Error::from_os(errno);
            is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            // O_NOFOLLOW: an entry swapped for a link meanwhile is not descended into.
            int const sub =
                ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return util::Error::from_os(errno);
            if (auto r = remove_contents(util::UniqueFd{sub}); !r) return r;
        }
        // A directory is removed only after the recursion has emptied it; symlinks and all other
        // entries are unlinked.
        if (::unlinkat(fd, entry->d_name, is_dir ? AT_REMOVEDIR : 0) != 0)
            return util::Error::from_os(errno);
    }
}

}  // namespace

util::Result<void> remove_tree(std::filesystem::path const& path) {
    struct stat st {};
    // lstat is used, so a symlink at path is removed itself and what it points to is left alone.
    if (::lstat(path.c_str(), &st) != 0) return util::Error::from_os(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return util::Error::from_os(errno);
        return {};
    }
    auto dir = util::open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return dir.error();
    if (auto r = remove_contents(std::move(*dir)); !r) return r;
    if (::rmdir(path.c_str()) != 0) return util::Error::from_os(errno);
    return {};
}

util::Result<void> copy_regular_file(std::filesystem::path const& source,
                                     std::filesystem::path const& target) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no effect on regular files.
    auto in = util::open_fd(source, O_RDONLY | O_NONBLOCK);
    if (!in) {
        // Sockets (and device nodes without a device) cannot be opened at all; neither is a
        // regular file.
        if (in.error().os_code() == ENXIO)
            return util::Error::io_kind(EINVAL, std::string{kNotRegularFileText});
        return in.error();
    }
    struct stat in_st {};
    if (::fstat(in->get(), &in_st) != 0) return util::Error::from_os(errno);
    if (!S_ISREG(in_st.st_mode))
        return util::Error::io_kind(EINVAL, std::string{kNotRegularFileText});
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: st_mode
    // 0100644 gives 0644.
    mode_t const perm = in_st.st_mode & 07777;

    // Truncate only after making sure the target is not the source itself.
    auto out = util::open_fd(target, O_WRONLY | O_CREAT, perm);
    if (!out) return out.error();
    struct stat out_st {};
    if (::fstat(out->get(), &out_st) != 0) return util::Error::from_os(errno);
    // Same device and inode means both paths reach one file, for example through a hard link.
    // Truncating it would erase the source before it is read.
    if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
        return util::Error::io_kind(EINVAL, "the source and the target are the same file");
    }
    if (::ftruncate(out->get(), 0) != 0) return util::Error::from_os(errno);
    if (auto copied = util::copy_contents(in->get(), out->get()); !copied) return copied.error();
    // The mode passed to open applies only to a newly created file and is reduced by the umask.
    // fchmod sets the exact bits on a regular target; a target such as a device node keeps its
    // mode.
    if (S_ISREG(out_st.st_mode) && ::fchmod(out->get(), perm) != 0)
        return util::Error::from_os(errno);
    return {};
}

util::Result<void> copy_dir(std::filesystem::path const& source,
                            std::filesystem::path const& target, util::LifetimeRef lifetime) {
    if (!source.is_absolute() || !target.is_absolute()) {
        return util::Error{"Cannot copy a directory between paths that are not both absolute: " +
                           util::display(source) + " to " + util::display(target)};
    }
    // Each entry: the path to copy and its part below the source (empty for the source itself).
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stack;
    stack.emplace_back(source, std::filesystem::path{});
    while (!stack.empty()) {
        // A terminated lifetime ends the walk with success and leaves whatever was copied so far.
        if (lifetime.is_terminated()) return {};
        auto [path, relative] = std::move(stack.back());
        stack.pop_back();

        struct stat st {};
        // stat follows symlinks: a link to a directory is copied as a directory, and a link to a
        // file as a copy of its contents.
        if (::stat(path.c_str(), &st) != 0) {
            return util::Error::from_os(errno).context("metadata of " + util::display(path));
        }
        // Joining an empty part leaves a trailing separator: the source's destination is "target/".
        std::filesystem::path const destination = target / relative;
        if (!S_ISDIR(st.st_mode)) {
            if (auto r = copy_regular_file(path, destination); !r) {
                return r.error().context("fs::copy " + util::display(path) + " to " +
                                         util::display(destination));
            }
            continue;
        }
        // mkdir fails with EEXIST on an existing destination, including the target itself for the
        // first entry. Its mode is reduced by the umask, so the chmod below sets the source's
        // exact bits.
        if (::mkdir(destination.c_str(), 0777) != 0) {
            return util::Error::from_os(errno).context("fs::create_dir " +
                                                       util::display(destination));
        }
        if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) {
            return util::Error::from_os(errno).context("fs::set_permissions " +
                                                       util::display(destination));
        }
        DirHandle dir{::opendir(path.c_str())};
        if (!dir) return util::Error::from_os(errno).context("read_dir " + util::display(path));
        while (true) {
            errno = 0;
            dirent const* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) return util::Error::from_os(errno);
                break;
            }
            if (is_dot_or_dot_dot(entry->d_name)) continue;
            // Children are pushed only after their parent's mkdir and popped last first, so each
            // directory exists before its entries are copied. For example, source /s holding file
            // a pushes (/s/a, a), which is copied to target/a.
            stack.emplace_back(path / entry->d_name, relative / entry->d_name);
        }
    }
    return {};
}

}  // namespace fs
