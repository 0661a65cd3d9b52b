#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fs/fs_ops.hpp"
#include "fs/io_error.hpp"
#include "fs/sha1.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

// The blocking halves of the streamed writes ("writeFile", "createFile"). The service drives them
// from a coroutine that receives the chunks: `open` and `commit` (which wait for a lock or copy a
// whole file) run on the blocking pool; `append` writes at most one buffer and may run there too.
// An object is used by one thread at a time. Release without `commit` aborts.

namespace fs {

/// A file whose contents a client replaces, held open and locked (flock LOCK_EX) from `open` until
/// `commit` or `abort`. The new bytes go to an anonymous staging file first and are copied into
/// the target only by `commit`, after the stream ended normally, so the target keeps its inode,
/// owner, mode and links, and a stream that fails or is abandoned leaves it as it was. A target
/// that `open` created itself has no contents to keep: the bytes go straight into it, and `abort`
/// removes it again.
class WriteTarget {
public:
    struct Busy;
    /// What an attempt to open gives: the target, ready; an IOError for the client; or, while
    /// another writer holds the lock, the attempt so far, to be tried again with `retry` later.
    using Opened = std::variant<WriteTarget, IOError, std::unique_ptr<Busy>>;

    /// Prepares the write of `path`:
    /// 1. the target is the link's target when `path` is a symbolic link (a relative one taken
    ///    relative to the link's directory), else `path`;
    /// 2. with `expected_hash`, a target whose status cannot be read gives the IOError
    ///    FileNotFound "file not found";
    /// 3. opens it for reading and writing without truncation, creating it (mode 0666 reduced by
    ///    the umask) as `mode` says: `Existing` never creates, `New` fails when it exists;
    /// 4. takes the exclusive lock without waiting for it: while another writer holds it, the
    ///    attempt is returned as `Busy` (keeping the file open) for `retry`, so that a waiting
    ///    writer holds no thread;
    /// 5. with `expected_hash`, digests the current contents; a different digest (or a hash of
    ///    another length) gives the IOError FileHashMismatch "File changed on disk" with the
    ///    digest found, leaving the file untouched;
    /// 6. unless it created the target, creates the staging file (O_TMPFILE, else a named file
    ///    unlinked at once; in the target's directory, else in the temporary directory).
    /// Errors of steps 3 to 5 carry no context; those of step 6 "path: " + target. On any failure
    /// the file is closed (and removed if this call created it); so is it when a `Busy` attempt is
    /// dropped.
    [[nodiscard]] static util::Result<Opened> open(
        std::filesystem::path const& path,
        std::optional<std::vector<std::uint8_t>> const& expected_hash, OpenMode mode);

    /// Tries the lock of a `Busy` attempt again and goes on as `open` does from step 4. The file
    /// is opened anew if it was replaced meanwhile (a writer that created it gave up).
    [[nodiscard]] static util::Result<Opened> retry(std::unique_ptr<Busy> attempt);

    WriteTarget(WriteTarget&&) noexcept = default;
    WriteTarget& operator=(WriteTarget&& other) noexcept;
    WriteTarget(WriteTarget const&) = delete;
    WriteTarget& operator=(WriteTarget const&) = delete;
    ~WriteTarget() { abort(); }

    /// The file being written (the link's target for a link).
    [[nodiscard]] std::filesystem::path const& target() const noexcept { return target_; }

    /// Adds the next chunk (any length, also empty) to the new contents, through a 64 KiB buffer.
    /// Errors: context "path: " + target; the caller then aborts.
    [[nodiscard]] util::Result<void> append(std::span<std::byte const> chunk);

    /// Ends a stream that finished normally: replaces the target's contents with everything
    /// appended (space is reserved first where the file system allows, so a full disk fails before
    /// the target changes), releases the lock (LOCK_UN) and closes. Returns the SHA-1 of the new
    /// contents. Errors of the copy have the context "path: " + target; a failing LOCK_UN replaces
    /// the outcome. A failure of the copy itself (an I/O error midway) can leave the target partly
    /// rewritten. Afterwards the object is finished; calling it twice is a bug.
    [[nodiscard]] util::Result<Sha1::Digest> commit();

    /// Gives the write up: the target keeps its old contents (a file created by `open` is
    /// removed), the lock is released. Does nothing on a finished object.
    void abort() noexcept;

private:
    WriteTarget() = default;

    // Where appended bytes go: the staging file, or the target that `open` created.
    [[nodiscard]] int contents_fd() const noexcept;
    // Copies the staging file over the target's contents. Errors without context.
    [[nodiscard]] util::Result<void> replace_contents();

    std::filesystem::path target_;
    util::UniqueFd file_;     // the target, locked
    util::UniqueFd staging_;  // the new contents, unless `open` created the target
    bool created_ = false;    // `open` created the target
    Sha1 sha_;
    std::vector<std::byte> buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

/// An attempt to open a `WriteTarget` that found the lock taken.
struct WriteTarget::Busy {
    WriteTarget target;  // open, not locked
    std::optional<std::vector<std::uint8_t>> expected_hash;
    OpenMode mode = OpenMode::Create;
    int round = 1;  // how many times the file was opened
};

/// A file created for a client's stream ("createFile"): created exclusively (anything at the path
/// fails with EEXIST), filled by `append`, closed by `commit`. Not locked. If the stream fails or
/// is abandoned, `abort` removes the file again (when the path still names it).
class CreateTarget {
public:
    /// Creates the file (mode 0666 reduced by the umask). Errors: context "path: " + path.
    [[nodiscard]] static util::Result<CreateTarget> open(std::filesystem::path const& path);

    CreateTarget(CreateTarget&&) noexcept = default;
    CreateTarget& operator=(CreateTarget&& other) noexcept;
    CreateTarget(CreateTarget const&) = delete;
    CreateTarget& operator=(CreateTarget const&) = delete;
    ~CreateTarget() { abort(); }

    /// Writes the next chunk through a 64 KiB buffer. Errors: context "path: " + path.
    [[nodiscard]] util::Result<void> append(std::span<std::byte const> chunk);

    /// Writes what is buffered and closes; the file stays. Errors: context "path: " + path, and the
    /// file is removed. Afterwards the object is finished.
    [[nodiscard]] util::Result<void> commit();

    /// Removes the file and closes. Does nothing on a finished object.
    void abort() noexcept;

private:
    CreateTarget() = default;

    std::filesystem::path path_;
    util::UniqueFd file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<std::byte> buffer_;
    std::size_t buffered_ = 0;
};

}  // namespace fs
