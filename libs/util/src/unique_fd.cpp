/*
 * Wraps POSIX file descriptors and the I/O loops built on them. UniqueFd owns one descriptor, and
 * reset closes it. open_fd always adds close-on-exec, and every call here retries on EINTR.
 * copy_contents first has the kernel copy with copy_file_range. Before any byte has moved, it
 * falls back to copy_through_buffer, which pairs read_some with write_all over a 64 KiB buffer. OS
 * failures become Error::from_os results.
 */
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace util {

// A negative fd_ means empty; setting it to -1 after closing makes a second reset do nothing.
void UniqueFd::reset() noexcept {
    if (fd_ >= 0) {
        // Linux releases the descriptor even when close reports an error; never retry.
        ::close(fd_);
        fd_ = -1;
    }
}

// The retry loop keeps a signal arriving during a blocking open, for example on a FIFO, from
// surfacing as an error.
Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::from_os(errno);
    return UniqueFd{fd};
}

// Does a single read, so the count may be less than buffer.size(); 0 means end of file or an empty
// buffer.
Result<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
    while (true) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::from_os(errno);
    }
}

// Handles partial writes by advancing the span: with 10 bytes and a write that returns 4, the next
// call writes the remaining 6 from offset 4.
Result<void> write_all(int fd, std::span<std::byte const> bytes) {
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_os(errno);
        }
        if (n == 0) return Error::from_os(EIO);  // no progress: the device accepts nothing
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {
// `copied` carries any count already reached, so the returned total includes it; the loop ends
// only when a read returns 0.
Result<std::uint64_t> copy_through_buffer(int from, int to, std::uint64_t copied) {
    std::vector<std::byte> buffer(64 * 1024);
    while (true) {
        auto n = read_some(from, buffer);
        if (!n) return n.error();
        if (*n == 0) return copied;
        if (auto w = write_all(to, std::span{buffer.data(), *n}); !w) return w.error();
        copied += *n;
    }
}
}  // namespace

Result<std::uint64_t> copy_contents(int from, int to) {
    std::uint64_t copied = 0;
    while (true) {
        // The null offsets make both descriptors' own file positions advance; each call moves at
        // most 1 GiB.
        ssize_t const n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            // Some pseudo files report size 0 and yield nothing through copy_file_range; a plain
            // read tells the real end.
            return copied == 0 ? copy_through_buffer(from, to, copied)
                               : Result<std::uint64_t>{copied};
        }
        switch (errno) {
            case EINTR:
                continue;
            // Not supported between these files (other file systems, old kernels, special files).
            case EXDEV:
            case ENOSYS:
            case EOPNOTSUPP:
            case EINVAL:
            case EBADF:
            case ETXTBSY:
                // The buffered path is taken only while nothing has been copied; after partial
                // progress these codes fall through and are returned as errors.
                if (copied == 0) return copy_through_buffer(from, to, copied);
                [[fallthrough]];
            default:
                return Error::from_os(errno);
        }
    }
}

}  // namespace util
