#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "util/error.hpp"

namespace fs {

/// The temporary directories made on behalf of clients, deleted when the daemon stops. Created
/// once at start-up and shared (std::shared_ptr) by start-up and the file-system service.
/// Thread safety: all members may be called from any thread; `create` holds the lock only to
/// record a path, `dispose` holds it while it deletes. Both block on the file system, so callers
/// on an I/O thread use the blocking pool.
class TempDirs {
public:
    TempDirs() = default;
    TempDirs(TempDirs const&) = delete;
    TempDirs& operator=(TempDirs const&) = delete;

    /// Makes the directory "zelko-" + a fresh random Uid directly in $TMPDIR (when set, used as
    /// given, so a relative value is relative to the working directory) or else /tmp: one level,
    /// mode 0700 (owner only). Records and returns its path. Errors: the mkdir error
    /// unchanged (nothing is recorded); after `dispose`, "this TempDirs is already disposed", in
    /// which case the directory just made is removed again so that nothing is left behind.
    [[nodiscard]] util::Result<std::filesystem::path> create();

    /// Deletes every recorded directory with its contents and refuses later `create`s. A directory
    /// that cannot be deleted (for example one a client removed already) is logged at Warn, target
    /// `apis::fs_api`, and the others are still deleted. A second call does nothing.
    void dispose();

private:
    std::mutex mutex_;
    std::optional<std::unordered_set<std::string>> dirs_{std::in_place};  // empty once disposed
};

}  // namespace fs
