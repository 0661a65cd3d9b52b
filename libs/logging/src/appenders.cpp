/*
 * Writes log lines to the console and to a size-limited rolling file. ConsoleAppender writes each
 * record under its mutex, splitting it into pieces that put colour escapes around the level name
 * when colour is on. RollingFileAppender appends under its mutex and counts the bytes. Once the
 * count passes the roll limit, it closes the file and shifts the archives, and the next append
 * reopens a fresh current file. open_private_for_append serves the first open and every reopen and
 * keeps log files owner-only.
 */
#include "appenders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace logging {
namespace {

// Writes all of `iov`, continuing after partial writes and interruptions; gives up on any other
// error. Returns false when something was not written.
bool write_all(int fd, iovec* iov, int count) noexcept {
    while (count > 0) {
        // writev may write fewer bytes than asked, so the loop advances past what was written and
        // tries again.
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            // Interrupted before writing anything: the same pieces are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // Drops fully written pieces and trims the next one. With pieces of 10 and 5 bytes and 12
        // written, the first is dropped, n becomes 2, and the second keeps 3 bytes.
        while (count > 0 && static_cast<std::size_t>(n) >= iov->iov_len) {
            n -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
            iov->iov_len -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

iovec span(std::string_view text) noexcept {
    // iovec's pointer is not const, but writev only reads from it.
    return iovec{const_cast<char*>(text.data()), text.size()};
}

std::string_view colour_of(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";  // red
        case Level::Warn:
            return "\x1b[33m";  // yellow
        case Level::Info:
            return "\x1b[32m";  // green
        case Level::Debug:
            return "\x1b[36m";  // cyan
        case Level::Trace:
            return "\x1b[35m";  // magenta
    }
    // Reached only for a value outside the enumerators; such a level gets no colour.
    return "";
}
constexpr std::string_view kColourReset = "\x1b[0m";

}  // namespace

void ConsoleAppender::append(Record const& record) noexcept {
    auto const line = record.line();
    if (!colour_) {
        append_raw(line);
        return;
    }
    // Offset just past the level name: a four-byte name at offset 30 gives 34.
    auto const level_end = record.level_offset() + level_name(record.level()).size();
    // Prefix, colour, level name, reset, rest of the line: the line's bytes unchanged, with
    // escapes around the level.
    iovec iov[] = {
        span(line.substr(0, record.level_offset())),
        span(colour_of(record.level())),
        span(line.substr(record.level_offset(), level_end - record.level_offset())),
        span(kColourReset),
        span(line.substr(level_end)),
    };
    // The lock covers the whole write, which may take several writev calls, so lines of different
    // threads never mix.
    std::lock_guard lock{mutex_};
    write_all(fd_, iov, static_cast<int>(std::size(iov)));
}

void ConsoleAppender::append_raw(std::string_view text) noexcept {
    iovec iov[] = {span(text)};
    std::lock_guard lock{mutex_};
    write_all(fd_, iov, 1);
}

std::filesystem::path archive_path(std::filesystem::path const& dir, int index) {
    return dir / fmt::format("vekhost.{}.log", index);
}

OpenedFile open_private_for_append(std::filesystem::path const& path) noexcept {
    OpenedFile result;
    // Log files may hold file contents and environment values: owner only.
    int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is read at once, before another call can change it.
        result.error = std::error_code{errno, std::generic_category()};
        return result;
    }
    struct stat st {};
    // If fstat fails, the size is not set and the mode is not checked.
    if (::fstat(fd, &st) == 0) {
        result.size = static_cast<std::uint64_t>(st.st_size);
        // A file left by an earlier run may be readable by others.
        if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    }
    result.fd = fd;
    return result;
}

std::unique_ptr<RollingFileAppender> RollingFileAppender::open(std::filesystem::path dir,
                                                               std::uint64_t roll_limit,
                                                               std::string& error) {
    auto const current = dir / kLogFileName;
    auto const opened = open_private_for_append(current);
    // The message names the file, the OS text and the error number.
    if (opened.fd < 0) {
        error = fmt::format("{}: {} (os error {})", current.string(), opened.error.message(),
                            opened.error.value());
        return nullptr;
    }
    // The appender takes the descriptor and starts from the file's current size, so an existing
    // file rolls at the same limit.
    return std::unique_ptr<RollingFileAppender>(
        new RollingFileAppender(std::move(dir), roll_limit, opened.fd, opened.size));
}

RollingFileAppender::RollingFileAppender(std::filesystem::path dir, std::uint64_t roll_limit,
                                         int fd, std::uint64_t size) noexcept
    : dir_{std::move(dir)},
      current_{dir_ / kLogFileName},
      roll_limit_{roll_limit},
      fd_{fd},
      size_{size} {}

RollingFileAppender::~RollingFileAppender() {
    if (fd_ >= 0) ::close(fd_);
}

void RollingFileAppender::append(std::string_view line) noexcept {
    std::lock_guard lock{mutex_};
    // No open file after a roll or a failed reopen: reopen the current file, or drop this line and
    // try again on the next append.
    if (fd_ < 0) {
        auto const opened = open_private_for_append(current_);
        if (opened.fd < 0) return;
        fd_ = opened.fd;
        size_ = opened.size;
    }
    iovec iov[] = {span(line)};
    write_all(fd_, iov, 1);
    // The count grows by the line's length whatever write_all returned.
    size_ += line.size();
    // The roll comes after the line that crossed the limit, so a file can exceed the limit by up
    // to one line.
    if (size_ > roll_limit_) roll();
}

void RollingFileAppender::roll() noexcept {
    ::close(fd_);
    // -1 makes the next append reopen the current file, which by then is a new, empty one.
    fd_ = -1;
    try {
        // Failures leave a gap or an extra file behind, never a lost current file: the current
        // file is renamed last.
        ::unlink(archive_path(dir_, kArchiveCount - 1).c_str());
        // Shifting from the highest index down means each rename goes into the slot just freed:
        // with archives 0 to 2, 1 moves to 2, then 0 moves to 1.
        for (int i = kArchiveCount - 2; i >= 0; --i) {
            ::rename(archive_path(dir_, i).c_str(), archive_path(dir_, i + 1).c_str());
        }
        ::rename(current_.c_str(), archive_path(dir_, 0).c_str());
    } catch (...) {
        // Building a path failed to allocate; keep appending to the current file.
    }
}

}  // namespace logging
