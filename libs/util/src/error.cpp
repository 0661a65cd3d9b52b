/*
 * Builds Error values as a chain of messages, each of which may carry an OS error code, and
 * renders that chain as text. from_os and from_code turn errno values and Boost error codes into
 * errors; context wraps an error as the cause of a new outer message. report and shown_report walk
 * the cause chain from the outermost message inward.
 */
#include "util/error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "logging/logging.hpp"

namespace util {

Error::Error(std::string message) : message_(std::move(message)) {}

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    char const* text = strerror_r(errno_value, buffer, sizeof buffer);
    // The number follows the system's text, as in "<text> (os error 2)".
    return fmt::format("{} (os error {})", text, errno_value);
}

Error Error::from_os(int errno_value) {
    Error e{os_error_text(errno_value)};
    e.os_code_ = errno_value;
    return e;
}

Error Error::from_code(boost::system::error_code const& ec) {
    // Only system and generic category codes keep their value as an OS code; any other category
    // yields an error that holds just the code's message.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return from_os(ec.value());
    }
    return Error{ec.message()};
}

Error Error::io_kind(int errno_value, std::string message) {
    Error e{std::move(message)};
    e.os_code_ = errno_value;
    return e;
}

Error Error::context(std::string message) const {
    Error outer{std::move(message)};
    outer.cause_ = std::make_shared<Error const>(*this);
    return outer;
}

Error const& Error::innermost() const noexcept {
    Error const* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
}

namespace {
// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    while (true) {
        auto const end = text.find('\n', start);
        out.append(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return;
        out.push_back('\n');
        out.append(indent, ' ');
        start = end + 1;
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = message_;
    std::vector<Error const*> causes;
    for (Error const* c = cause_.get(); c != nullptr; c = c->cause_.get()) causes.push_back(c);
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    // A single cause is indented four spaces; several are numbered right-aligned in five columns,
    // as "    0: " and "    1: ", with their continuation lines indented seven spaces to sit under
    // the text.
    if (causes.size() == 1) {
        out += "\n    ";
        append_indented(out, causes.front()->message_, 4);
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i]->message_, 7);
    }
    return out;
}

std::string Error::shown_report(std::size_t limit) const {
    std::string out;
    // Unlike report, each message goes through logging::append_outside with `limit`, and
    // continuation lines are not re-indented.
    logging::append_outside(out, {message_, limit});
    std::vector<Error const*> causes;
    for (Error const* c = cause_.get(); c != nullptr; c = c->cause_.get()) causes.push_back(c);
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += causes.size() == 1 ? std::string{"\n    "} : fmt::format("\n{:>5}: ", i);
        logging::append_outside(out, {causes[i]->message_, limit});
    }
    return out;
}

void throw_exception_from_error(Error const& e, boost::source_location const&) {
    throw FatalError(e.report());
}

bool is_resource_exhaustion(Error const& error) noexcept {
    // Only the innermost cause's OS code counts, so an error wrapped with context still qualifies.
    auto const code = error.innermost().os_code();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace util
