#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace util {

/// A failure as a value: a message, an optional I/O error code, and the error that caused it.
/// Immutable; copies share the chain.
class Error {
public:
    Error() = default;  // required by boost::system::result
    explicit Error(std::string message);

    /// From an errno value: the system's description + " (os error N)", carrying the code.
    [[nodiscard]] static Error from_os(int errno_value);
    /// From an error code; system and generic codes keep their errno value and text shape.
    [[nodiscard]] static Error from_code(boost::system::error_code const& ec);
    /// An I/O error that carries only a kind (an errno value) and a text of its own, such as
    /// "entity not found".
    [[nodiscard]] static Error io_kind(int errno_value, std::string message);

    /// A new outer error whose cause is this one.
    [[nodiscard]] Error context(std::string message) const;

    [[nodiscard]] std::string const& message() const noexcept { return message_; }
    /// The errno value of an I/O error; empty for other errors.
    [[nodiscard]] std::optional<int> os_code() const noexcept { return os_code_; }
    [[nodiscard]] Error const* cause() const noexcept { return cause_.get(); }
    /// The end of the cause chain (this error when it has no cause).
    [[nodiscard]] Error const& innermost() const noexcept;

    /// The report text used in logs and sent to clients: the message, then, when there are
    /// causes, a blank line, "Caused by:" and one line per cause from the outermost. One cause is
    /// indented by four spaces; several are numbered ("    0: ..."), continuation lines of a cause
    /// indented by 4 or 7 spaces.
    [[nodiscard]] std::string report() const;

    /// The report as log records show it: the same lines, but each message with its control
    /// characters escaped (messages carry paths, names and frame text from outside, so the
    /// report's own line breaks are its only ones) and cut after `limit` bytes.
    [[nodiscard]] std::string shown_report(std::size_t limit = std::string_view::npos) const;

private:
    std::string message_;
    std::optional<int> os_code_;
    std::shared_ptr<Error const> cause_;
};

template <class T>
using Result = boost::system::result<T, Error>;

/// True for the `Result` types.
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

/// An unrecoverable failure of the current task (or of the process on the main thread).
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// True when the innermost cause is the process or the system running out of descriptors,
/// buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): an accept loop pauses before trying again.
[[nodiscard]] bool is_resource_exhaustion(Error const& error) noexcept;

/// Found by ADL from Result::value(); throws FatalError carrying report().
[[noreturn]] void throw_exception_from_error(Error const& e, boost::source_location const& loc);

/// Text of an errno value as the system describes it, followed by " (os error N)".
[[nodiscard]] std::string os_error_text(int errno_value);

}  // namespace util
