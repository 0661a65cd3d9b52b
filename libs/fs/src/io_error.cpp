/*
 * Maps OS error codes onto the coarse IOErrorType categories and gives each category a text name.
 */
#include "fs/io_error.hpp"

#include <cerrno>

namespace fs {

// EPERM and EACCES both mean permission denied; every code not listed, zero included, is Other.
IOErrorType io_error_type(int os_code) noexcept {
    switch (os_code) {
        case ENOENT:
            return IOErrorType::FileNotFound;
        case EPERM:
        case EACCES:
            return IOErrorType::PermissionDenied;
        case EEXIST:
            return IOErrorType::FileAlreadyExists;
        default:
            return IOErrorType::Other;
    }
}

// Converts only when the innermost cause carries an OS code. The message is that cause's text, a
// comma, then the outermost message.
std::optional<IOError> to_io_error(util::Error const& error) {
    util::Error const& inner = error.innermost();
    auto const code = inner.os_code();
    if (!code) return std::nullopt;
    return IOError{io_error_type(*code), inner.message() + ", " + error.message(), std::nullopt};
}

// FileHashMismatch has a name here, but io_error_type never yields it.
std::string_view to_string(IOErrorType type) noexcept {
    switch (type) {
        case IOErrorType::FileNotFound:
            return "FileNotFound";
        case IOErrorType::PermissionDenied:
            return "PermissionDenied";
        case IOErrorType::FileAlreadyExists:
            return "FileAlreadyExists";
        case IOErrorType::FileHashMismatch:
            return "FileHashMismatch";
        case IOErrorType::Other:
            break;
    }
    return "Other";
}

}  // namespace fs
