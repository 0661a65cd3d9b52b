/*
 * Describes the local host for the file service: the host name from gethostname, and the user's
 * home directory from HOME or the password database. Both functions stand alone, share no state
 * and need no order of calls.
 */
#include "host.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fs_support.hpp"
#include "logging/logging.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace apis {

std::string host_name() {
    long const max = ::sysconf(_SC_HOST_NAME_MAX);
    // sysconf may report no limit (-1); the buffer then holds 255 bytes plus one for the
    // terminator, 256 in all.
    std::vector<char> buffer(static_cast<std::size_t>(max > 0 ? max : 255) + 1, '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) {
        logging::warn(kFsLogTarget, "error on getting host name {}",
                      util::Error::from_os(errno).message());
        return "undefined";
    }
    // A truncated name may come back without a NUL, so the last byte is forced to one before the
    // text is read.
    buffer.back() = '\0';
    return util::to_utf8_lossy(buffer.data());
}

std::optional<std::filesystem::path> home_directory() {
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path{home};
    }
    long const recommended = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // getpwuid_r needs caller storage for the entry's strings; 512 bytes are used when sysconf
    // gives no size.
    std::vector<char> buffer(recommended > 0 ? static_cast<std::size_t>(recommended) : 512);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A failed lookup, no entry for the uid, or an entry without a directory all give nullopt.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path{found->pw_dir};
}

}  // namespace apis
