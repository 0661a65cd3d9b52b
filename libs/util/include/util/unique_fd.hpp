#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "util/error.hpp"

namespace util {

/// Owns one open file descriptor and closes it on release. Move-only; any thread.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Closes the descriptor, if any; a close error is ignored (the descriptor is gone anyway).
    void reset() noexcept;
    /// Gives up ownership without closing; returns the descriptor (-1 when empty).
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

/// open(2) with O_CLOEXEC added. Errors: the OS error, without context.
[[nodiscard]] Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags,
                                       mode_t mode = 0);

/// One read(2) into `buffer`, repeated when a signal interrupts it. Returns the byte count, 0 at
/// the end of the file. Errors: the OS error, without context.
[[nodiscard]] Result<std::size_t> read_some(int fd, std::span<std::byte> buffer);

/// Writes all of `bytes` at the current position, repeating partial and interrupted writes.
/// Errors: the OS error, without context (some bytes may have been written).
[[nodiscard]] Result<void> write_all(int fd, std::span<std::byte const> bytes);

/// Copies everything from `from`'s current position to its end into `to` at `to`'s current
/// position, in the kernel where it can (copy_file_range), else through a 64 KiB buffer. Returns
/// the number of bytes copied. Errors: the OS error, without context.
[[nodiscard]] Result<std::uint64_t> copy_contents(int from, int to);

}  // namespace util
