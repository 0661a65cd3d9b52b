#include "fs/temp_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "fs/fs_util.hpp"
#include "logging/logging.hpp"
#include "util/uid.hpp"
#include "util/utf8.hpp"

namespace fs {
namespace {
// The directories belong to the file-system service; its log target names them.
constexpr std::string_view kLogTarget = "apis::fs_api";

std::filesystem::path system_temp_dir() {
    char const* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr ? std::filesystem::path{tmpdir} : std::filesystem::path{"/tmp"};
}
}  // namespace

util::Result<std::filesystem::path> TempDirs::create() {
    std::filesystem::path path = system_temp_dir() / ("zelko-" + util::Uid::random().str());
    // Owner only, as mkdtemp makes them: other users of a shared /tmp must not read what clients
    // put there.
    if (::mkdir(path.c_str(), 0700) != 0) return util::Error::from_os(errno);
    {
        std::lock_guard lock{mutex_};
        if (dirs_) {
            dirs_->insert(path.native());
            return {boost::system::in_place_value, std::move(path)};
        }
    }
    // Disposed meanwhile: nobody would ever delete it, so do not leave it behind.
    static_cast<void>(::rmdir(path.c_str()));
    return util::Error{"this TempDirs is already disposed"};
}

void TempDirs::dispose() {
    std::lock_guard lock{mutex_};
    if (!dirs_) return;
    auto dirs = std::exchange(dirs_, std::nullopt);
    for (auto const& dir : *dirs) {
        if (auto removed = remove_tree(dir); !removed) {
            logging::warn(kLogTarget, "Failed to delete temp directory {}: {}",
                          util::to_utf8_lossy(dir), removed.error().report());
        }
    }
}

}  // namespace fs
