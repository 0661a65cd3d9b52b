// The fatal-error hook: failures that end a thread become Error records with a backtrace.
#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "logging/logging.hpp"

namespace logging {
namespace {
constexpr std::string_view kLogTarget = "logging";
constexpr int kMaxFrames = 64;

std::string demangle(char const* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled{
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free};
    return status == 0 && demangled ? std::string{demangled.get()} : std::string{name};
}

// A symbol line of backtrace_symbols reads "object(mangled+0x1f) [0xaddress]"; the mangled name
// is replaced by its demangled form where there is one.
std::string readable_frame(std::string_view symbol) {
    auto const open = symbol.find('(');
    auto const plus = symbol.find('+', open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
        return std::string{symbol};
    }
    std::string const mangled{symbol.substr(open + 1, plus - open - 1)};
    return fmt::format("{}({}{}", symbol.substr(0, open), demangle(mangled.c_str()),
                       symbol.substr(plus));
}

// Frames of the calling thread, innermost first, without the frames of this function and its
// caller inside this file.
[[gnu::noinline]] std::string capture_backtrace() {
    void* frames[kMaxFrames];
    int const count = ::backtrace(frames, kMaxFrames);
    constexpr int kSkipped = 2;
    if (count <= kSkipped) return "<backtrace unavailable>";
    std::unique_ptr<char*, decltype(&std::free)> symbols{
        ::backtrace_symbols(frames + kSkipped, count - kSkipped), &std::free};
    if (!symbols) return "<backtrace unavailable>";
    std::string text = "stack backtrace:";
    for (int i = 0; i < count - kSkipped; ++i) {
        text += fmt::format("\n  {:>3}: {}", i, readable_frame(symbols.get()[i]));
    }
    return text;
}

std::string current_thread_name() {
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

std::string describe_terminate() {
    std::exception_ptr const current = std::current_exception();
    if (!current) return "terminated without an active exception";
    std::type_info const* const type = abi::__cxa_current_exception_type();
    std::string const type_name = type != nullptr ? demangle(type->name()) : "unknown type";
    try {
        std::rethrow_exception(current);
    } catch (std::exception const& e) {
        return fmt::format("terminated by an uncaught exception of type {}: {}", type_name,
                           e.what());
    } catch (...) {
        return fmt::format("terminated by an uncaught exception of type {}", type_name);
    }
}

thread_local bool t_in_terminate = false;

[[noreturn]] void on_terminate() noexcept {
    // A failure while reporting would call the handler again; abort the second time.
    if (!t_in_terminate) {
        t_in_terminate = true;
        try {
            report_fatal(current_thread_name(), describe_terminate());
        } catch (...) {
        }
    }
    std::abort();
}
}  // namespace

void report_fatal(std::string_view thread_name, std::string_view description) noexcept {
    if (!enabled(Level::Error, kLogTarget)) return;
    try {
        // Capture in this frame so that kSkipped drops exactly capture_backtrace and report_fatal.
        std::string const backtrace = capture_backtrace();
        write(Level::Error, kLogTarget,
              fmt::format("thread '{}' {}\n {}", thread_name.empty() ? "<unnamed>" : thread_name,
                          description, backtrace));
    } catch (...) {
        // Out of memory while reporting: nothing better can be done.
    }
}

void install_fatal_error_hook() { std::set_terminate(on_terminate); }

}  // namespace logging
