/*
 * Turns a util::Error whose innermost cause carries an OS error code into the IOError the API
 * reports, and names each IOErrorType for the wire. Unrecognised codes map to Other.
 */
#include "apis/io_error.hpp"

#include <cerrno>

namespace apis {

std::optional<IOError> to_io_error(util::Error const& error) {
    // The OS code comes from the innermost error. Errors without one yield nullopt, not an
    // IOError.
    util::Error const& inner = error.innermost();
    auto const code = inner.os_code();
    if (!code) return std::nullopt;
    IOErrorType type = IOErrorType::Other;
    switch (*code) {
        case ENOENT:
            type = IOErrorType::FileNotFound;
            break;
        case EPERM:
        case EACCES:
            type = IOErrorType::PermissionDenied;
            break;
        case EEXIST:
            type = IOErrorType::FileAlreadyExists;
            break;
        default:
            break;
    }
    // The message joins the innermost text and the outer text: inner "A" and outer "B" give "A,
    // B". No hash is set here.
    return IOError{type, inner.message() + ", " + error.message(), std::nullopt};
}

std::string_view to_string(IOErrorType type) noexcept {
    // Other, and any value outside the enumerators, ends as "Other".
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

}  // namespace apis
