#pragma once

#include <fmt/format.h>
#include <time.h>

#include <cstddef>
#include <string_view>

#include "logging/logging.hpp"

namespace logging {

/// Upper-case name of a level as it appears in a record: ERROR, WARN, INFO, DEBUG or TRACE.
[[nodiscard]] std::string_view level_name(Level level) noexcept;

/// Appends `time` as local date and time in RFC 3339 form with microseconds and the UTC offset,
/// e.g. "2026-12-12T17:19:27.123456+01:00".
void append_timestamp(fmt::memory_buffer& out, timespec time);

/// One record formatted as a whole line: "[<time> LEVEL target] message\n". The position of the
/// level word is kept so that a console can colour it without formatting again.
class Record {
public:
    /// Formats the record; `time` is the record's wall-clock time.
    Record(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
           timespec time);
    /// The same with the current time.
    Record(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

    [[nodiscard]] Level level() const noexcept { return level_; }
    /// The whole line, ending with "\n".
    [[nodiscard]] std::string_view line() const noexcept { return {text_.data(), text_.size()}; }
    /// Offset of the level word inside `line()`.
    [[nodiscard]] std::size_t level_offset() const noexcept { return level_offset_; }

private:
    Level level_;
    std::size_t level_offset_ = 0;
    fmt::memory_buffer text_;
};

}  // namespace logging
