#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "record.hpp"

namespace logging {

/// Size above which the current log file is rolled into the archives.
inline constexpr std::uint64_t kRollLimit = 10485760;
/// Number of archives kept: "vekhost.0.log" (newest) to "vekhost.15.log".
inline constexpr int kArchiveCount = 16;
/// Name of the current log file in the logs directory.
inline constexpr std::string_view kLogFileName = "vekhost.log";

/// Writes whole records to a file descriptor that it does not own (standard output), each with
/// one system call under its lock. Write errors are ignored.
class ConsoleAppender {
public:
    /// `colour`: wrap the level word in ANSI colour codes.
    ConsoleAppender(int fd, bool colour) noexcept : fd_{fd}, colour_{colour} {}
    void append(Record const& record) noexcept;
    /// Writes `text` as it is (for the appender's own messages).
    void append_raw(std::string_view text) noexcept;

private:
    std::mutex mutex_;
    int fd_;
    bool colour_;
};

/// Path of archive `index` in `dir`: "vekhost.{index}.log".
[[nodiscard]] std::filesystem::path archive_path(std::filesystem::path const& dir, int index);

/// The size-rolled log file "vekhost.log" in a logs directory. The file is opened for appending
/// and created readable and writable by the owner only (mode 0600); an existing file readable by
/// others is narrowed to that. After a record leaves the file larger than the roll limit, the
/// archives shift up by one (the oldest is deleted), the file becomes "vekhost.0.log", and the
/// next record starts a new file. Writes, the size check and the roll happen under one lock.
/// Errors after opening (writes, renames, reopening) are ignored; records that cannot be written
/// are lost.
class RollingFileAppender {
public:
    /// Opens `dir`/"vekhost.log". On failure returns null and sets `error` to a description
    /// (path and system error text).
    [[nodiscard]] static std::unique_ptr<RollingFileAppender> open(std::filesystem::path dir,
                                                                   std::uint64_t roll_limit,
                                                                   std::string& error);
    ~RollingFileAppender();
    RollingFileAppender(RollingFileAppender const&) = delete;
    RollingFileAppender& operator=(RollingFileAppender const&) = delete;

    void append(std::string_view line) noexcept;

private:
    RollingFileAppender(std::filesystem::path dir, std::uint64_t roll_limit, int fd,
                        std::uint64_t size) noexcept;
    void roll() noexcept;

    std::mutex mutex_;
    std::filesystem::path dir_;
    std::filesystem::path current_;
    std::uint64_t roll_limit_;
    int fd_;              // -1 after a roll, until the next record opens the new file
    std::uint64_t size_;  // size of the current file as written through this appender
};

/// Opens (creating with mode 0600) `path` for appending; returns the descriptor and the file's
/// size, or the error.
struct OpenedFile {
    int fd = -1;
    std::uint64_t size = 0;
    std::error_code error;
};
[[nodiscard]] OpenedFile open_private_for_append(std::filesystem::path const& path) noexcept;

}  // namespace logging
