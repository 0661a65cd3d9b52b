#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace fs {

/// The kind of a file-system failure as the client sees it.
enum class IOErrorType {
    FileNotFound,
    PermissionDenied,
    FileAlreadyExists,
    FileHashMismatch,
    Other
};

/// The file-system service's error record, sent inside a failed result. The JSON codec lives with
/// the service glue.
struct IOError {
    IOErrorType type = IOErrorType::Other;
    std::string message;
    /// The digest found on disk; only for `FileHashMismatch`.
    std::optional<std::vector<std::uint8_t>> actual_hash;
    friend bool operator==(IOError const&, IOError const&) = default;
};

/// Classifies an error by its innermost cause. When that cause is an I/O error (it has an
/// `os_code`), the type is `io_error_type` of its code and the message is the innermost message, ",
/// " and the outermost message (so an error without context repeats its text). Any other error
/// gives nothing: the caller reports it as a call (or stream) failure with its report. Pure.
[[nodiscard]] std::optional<IOError> to_io_error(util::Error const& error);

/// The type of an I/O error of kind `os_code` (an errno value): ENOENT `FileNotFound`, EPERM and
/// EACCES `PermissionDenied`, EEXIST `FileAlreadyExists`, anything else `Other`. For failures that
/// carry the error's own text only, such as a read error in the middle of a stream.
[[nodiscard]] IOErrorType io_error_type(int os_code) noexcept;

/// The wire word of a type: "FileNotFound", "PermissionDenied", ...
[[nodiscard]] std::string_view to_string(IOErrorType type) noexcept;

}  // namespace fs
