#include "fs/write_target.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "local_path.hpp"
#include "util/uid.hpp"
#include "util/utf8.hpp"

namespace fs {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Chunks this large go to the file without a copy into the buffer.
constexpr std::size_t kDirectWrite = 32 * 1024;
// Opening, locking and checking again whether the path still names the locked file gives up after
// this many rounds lost to concurrent removals.
constexpr int kMaxOpenRounds = 16;

std::string path_context(std::filesystem::path const& path) {
    return "path: " + util::display(path);
}

util::Result<void> lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return util::Error::from_os(errno);
    }
    return {};
}

// Takes the exclusive lock if nobody holds it: false while another writer does.
util::Result<bool> try_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return util::Error::from_os(errno);
    }
    return true;
}

// Appends `chunk` to the bytes buffered for `fd`; writes the buffer out when it fills up, and large
// chunks directly. Errors without context.
util::Result<void> buffered_write(int fd, std::vector<std::byte>& buffer, std::size_t& buffered,
                                  std::span<std::byte const> chunk) {
    if (buffer.empty()) buffer.resize(kBufferSize);
    if (chunk.size() >= kDirectWrite) {
        if (buffered > 0) {
            auto flushed = util::write_all(fd, std::span{buffer.data(), buffered});
            buffered = 0;
            if (!flushed) return flushed;
        }
        return util::write_all(fd, chunk);
    }
    if (buffered + chunk.size() <= buffer.size()) {
        std::copy(chunk.begin(), chunk.end(),
                  buffer.begin() + static_cast<std::ptrdiff_t>(buffered));
        buffered += chunk.size();
        if (buffered < buffer.size()) return {};
        chunk = {};
    }
    if (buffered > 0) {
        auto flushed = util::write_all(fd, std::span{buffer.data(), buffered});
        buffered = 0;
        if (!flushed) return flushed;
    }
    if (chunk.size() >= buffer.size()) return util::write_all(fd, chunk);
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    buffered = chunk.size();
    return {};
}

util::Result<void> flush(int fd, std::vector<std::byte> const& buffer, std::size_t& buffered) {
    auto const size = std::exchange(buffered, 0);
    return util::write_all(fd, std::span{buffer.data(), size});
}

bool names_file(std::filesystem::path const& path, dev_t device, ino_t inode) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Removes `path` if it still names the file open as `fd`.
void remove_if_same(std::filesystem::path const& path, int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && names_file(path, st.st_dev, st.st_ino)) {
        static_cast<void>(::unlink(path.c_str()));
    }
}

// An anonymous file for the new contents in `dir`: O_TMPFILE where the file system has it, else a
// named file removed at once.
util::Result<util::UniqueFd> open_staging_in(std::filesystem::path const& dir) {
    auto tmp = util::open_fd(dir, O_TMPFILE | O_RDWR, 0600);
    if (tmp) return tmp;
    auto const name = dir / (".zelko-write-" + util::Uid::random().str());
    auto named = util::open_fd(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!named) return tmp.error();  // the first refusal tells more than the fallback's
    static_cast<void>(::unlink(name.c_str()));
    return named;
}

// Staging beside the target keeps the copy on one file system; a directory we may not write to
// (while the file itself is writable) falls back to the temporary directory.
util::Result<util::UniqueFd> open_staging(std::filesystem::path const& target) {
    auto dir = parent_of(target).value_or(std::filesystem::path{});
    auto beside = open_staging_in(dir.empty() ? std::filesystem::path{"."} : dir);
    if (beside) return beside;
    char const* tmpdir = std::getenv("TMPDIR");
    auto elsewhere = open_staging_in(tmpdir != nullptr ? tmpdir : "/tmp");
    if (elsewhere) return elsewhere;
    return beside.error();
}

struct OpenedFile {
    util::UniqueFd fd;
    bool created = false;
};

// Opens `target` for reading and writing as `mode` says and tells whether this call created it.
util::Result<OpenedFile> open_target(std::filesystem::path const& target, OpenMode mode) {
    switch (mode) {
        case OpenMode::Existing: {
            auto fd = util::open_fd(target, O_RDWR);
            if (!fd) return fd.error();
            return OpenedFile{std::move(*fd), false};
        }
        case OpenMode::New: {
            auto fd = util::open_fd(target, O_RDWR | O_CREAT | O_EXCL, 0666);
            if (!fd) return fd.error();
            return OpenedFile{std::move(*fd), true};
        }
        case OpenMode::Create:
            break;
    }
    auto existing = util::open_fd(target, O_RDWR);
    if (existing) return OpenedFile{std::move(*existing), false};
    if (existing.error().os_code() != ENOENT) return existing.error();
    auto created = util::open_fd(target, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (created) return OpenedFile{std::move(*created), true};
    if (created.error().os_code() != EEXIST) return created.error();
    // Something appeared meanwhile, or the path is a dangling link whose target O_CREAT makes.
    auto fallback = util::open_fd(target, O_RDWR | O_CREAT, 0666);
    if (!fallback) return fallback.error();
    return OpenedFile{std::move(*fallback), false};
}

bool digest_matches(Sha1::Digest const& digest, std::vector<std::uint8_t> const& expected) {
    return expected.size() == digest.size() &&
           std::equal(digest.begin(), digest.end(), expected.begin());
}

}  // namespace

util::Result<WriteTarget::Opened> WriteTarget::open(
    std::filesystem::path const& path,
    std::optional<std::vector<std::uint8_t>> const& expected_hash, OpenMode mode) {
    WriteTarget target;
    target.target_ = path;
    if (auto link = read_link(path)) {
        auto resolved = resolve_link_target(path, *link);
        if (!resolved) return resolved.error();
        target.target_ = std::move(*resolved);
    }
    auto const& target_path = target.target_;

    if (expected_hash) {
        struct stat st {};
        if (::stat(target_path.c_str(), &st) != 0) {
            return Opened{IOError{IOErrorType::FileNotFound, "file not found", std::nullopt}};
        }
    }

    auto attempt = std::make_unique<Busy>(Busy{std::move(target), expected_hash, mode, 1});
    return retry(std::move(attempt));
}

util::Result<WriteTarget::Opened> WriteTarget::retry(std::unique_ptr<Busy> attempt) {
    auto& target = attempt->target;
    auto const& target_path = target.target_;
    auto const& expected_hash = attempt->expected_hash;
    while (true) {
        if (!target.file_) {
            auto opened = open_target(target_path, attempt->mode);
            if (!opened) return opened.error();
            target.file_ = std::move(opened->fd);
            target.created_ = opened->created;
        }
        auto locked = try_lock(target.file_.get());
        if (!locked) {
            target.abort();
            return locked.error();
        }
        if (!*locked) return Opened{std::move(attempt)};
        // A writer that created the file and then gave up removes it; if that happened while we
        // waited for the lock, the path no longer names what we locked: open again.
        struct stat st {};
        if (::fstat(target.file_.get(), &st) != 0) {
            auto error = util::Error::from_os(errno);
            target.abort();
            return error;
        }
        struct stat now {};
        if (attempt->round == kMaxOpenRounds ||
            (::stat(target_path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
             now.st_ino == st.st_ino)) {
            break;
        }
        target.file_.reset();
        ++attempt->round;
    }

    if (expected_hash) {
        auto digest = sha1_of_fd(target.file_.get());
        if (!digest) {
            target.abort();
            return digest.error();
        }
        if (!digest_matches(*digest, *expected_hash)) {
            target.abort();
            return Opened{IOError{IOErrorType::FileHashMismatch, "File changed on disk",
                                  std::vector<std::uint8_t>(digest->begin(), digest->end())}};
        }
    }

    if (target.created_) return Opened{std::move(target)};
    auto staging = open_staging(target_path);
    if (!staging) {
        target.abort();
        return staging.error().context(path_context(target_path));
    }
    target.staging_ = std::move(*staging);
    return Opened{std::move(target)};
}

WriteTarget& WriteTarget::operator=(WriteTarget&& other) noexcept {
    if (this != &other) {
        abort();
        target_ = std::move(other.target_);
        file_ = std::move(other.file_);
        staging_ = std::move(other.staging_);
        created_ = other.created_;
        sha_ = std::move(other.sha_);
        buffer_ = std::move(other.buffer_);
        buffered_ = std::exchange(other.buffered_, 0);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

int WriteTarget::contents_fd() const noexcept { return staging_ ? staging_.get() : file_.get(); }

util::Result<void> WriteTarget::append(std::span<std::byte const> chunk) {
    length_ += chunk.size();
    if (auto written = buffered_write(contents_fd(), buffer_, buffered_, chunk); !written) {
        return written.error().context(path_context(target_));
    }
    // Digested after the write: the chunk arrives cold from the worker that decoded it, and the
    // kernel's copy streams it into the cache far more cheaply than SHA-1 stalls on it.
    sha_.update(chunk);
    return {};
}

util::Result<Sha1::Digest> WriteTarget::commit() {
    auto fail = [&](util::Error const& e) {
        auto error = e.context(path_context(target_));
        abort();
        return error;
    };
    if (auto flushed = flush(contents_fd(), buffer_, buffered_); !flushed)
        return fail(flushed.error());
    int const fd = file_.get();
    if (staging_) {
        if (auto replaced = replace_contents(); !replaced) return fail(replaced.error());
    }
    auto const digest = sha_.finish();
    auto unlocked = lock(fd, LOCK_UN);
    file_.reset();
    staging_.reset();
    if (!unlocked) return unlocked.error();
    return digest;
}

util::Result<void> WriteTarget::replace_contents() {
    int const fd = file_.get();
    auto const length = static_cast<off_t>(length_);
    // Reserve the blocks first: on a full disk the target is still untouched. File systems without
    // fallocate simply skip it.
    if (length > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return util::Error::from_os(errno);
    }
    if (::lseek(staging_.get(), 0, SEEK_SET) < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
        return util::Error::from_os(errno);
    }
    auto copied = util::copy_contents(staging_.get(), fd);
    if (!copied) return copied.error();
    if (::ftruncate(fd, length) != 0) return util::Error::from_os(errno);
    return {};
}

void WriteTarget::abort() noexcept {
    if (!file_) return;
    if (created_) remove_if_same(target_, file_.get());
    // Closing the last descriptor of the open file releases the lock.
    file_.reset();
    staging_.reset();
}

util::Result<CreateTarget> CreateTarget::open(std::filesystem::path const& path) {
    auto fd = util::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0666);
    if (!fd) return fd.error().context(path_context(path));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        auto error = util::Error::from_os(errno);
        remove_if_same(path, fd->get());
        return error.context(path_context(path));
    }
    CreateTarget target;
    target.path_ = path;
    target.file_ = std::move(*fd);
    target.device_ = st.st_dev;
    target.inode_ = st.st_ino;
    return target;
}

CreateTarget& CreateTarget::operator=(CreateTarget&& other) noexcept {
    if (this != &other) {
        abort();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        device_ = other.device_;
        inode_ = other.inode_;
        buffer_ = std::move(other.buffer_);
        buffered_ = std::exchange(other.buffered_, 0);
    }
    return *this;
}

util::Result<void> CreateTarget::append(std::span<std::byte const> chunk) {
    if (auto written = buffered_write(file_.get(), buffer_, buffered_, chunk); !written) {
        return written.error().context(path_context(path_));
    }
    return {};
}

util::Result<void> CreateTarget::commit() {
    if (auto flushed = flush(file_.get(), buffer_, buffered_); !flushed) {
        auto error = flushed.error().context(path_context(path_));
        abort();
        return error;
    }
    file_.reset();
    return {};
}

void CreateTarget::abort() noexcept {
    if (!file_) return;
    if (names_file(path_, device_, inode_)) static_cast<void>(::unlink(path_.c_str()));
    file_.reset();
}

}  // namespace fs
