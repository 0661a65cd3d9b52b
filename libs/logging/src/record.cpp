/*
 * Formats log records. A Record builds its whole line at construction in one buffer: "[", the
 * timestamp, the level word, the target, "] ", the message and a newline. It also remembers where
 * the level word starts. The four-argument constructor reads the current wall-clock time and
 * delegates to the five-argument one.
 */
#include "record.hpp"

#include <cstdlib>
#include <iterator>

namespace logging {
namespace {
timespec now() noexcept {
    timespec t{};
    // The return value is ignored, so a failed call leaves the zeroed time.
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}
}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only for a value that matches none of the enumerators.
    return "?";
}

void append_timestamp(fmt::memory_buffer& out, timespec time) {
    tm local{};
    localtime_r(&time.tv_sec, &local);
    // tm_gmtoff is in seconds east of UTC. The sign is printed separately from the magnitude:
    // -19800 s gives 330 min, printed as "-05:30".
    long const offset_minutes = std::labs(local.tm_gmtoff) / 60;
    fmt::format_to(std::back_inserter(out),
                   "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                   time.tv_nsec / 1000, local.tm_gmtoff < 0 ? '-' : '+', offset_minutes / 60,
                   offset_minutes % 60);
}

Record::Record(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
               timespec time)
    : level_{level} {
    text_.push_back('[');
    append_timestamp(text_, time);
    text_.push_back(' ');
    // Taken just after "[<time> ", so it indexes the first letter of the level word in line().
    level_offset_ = text_.size();
    auto const name = level_name(level);
    text_.append(name.data(), name.data() + name.size());
    text_.push_back(' ');
    text_.append(target.data(), target.data() + target.size());
    text_.push_back(']');
    text_.push_back(' ');
    // The message goes after the prefix; a bad format string makes fmt throw out of the
    // constructor.
    fmt::vformat_to(std::back_inserter(text_), format, args);
    text_.push_back('\n');
}

Record::Record(Level level, std::string_view target, fmt::string_view format, fmt::format_args args)
    : Record(level, target, format, args, now()) {}

}  // namespace logging
