#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

/// Number of non-overlapping occurrences of `needle` in `text`.
[[nodiscard]] inline std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

/// The log records in `text`: every line that starts a record ("[" at the start of a line) with
/// the lines that continue it.
[[nodiscard]] inline std::vector<std::string> records_of(std::string_view text) {
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto const line = text.substr(start, end - start);
        if (line.starts_with('[') || records.empty()) {
            records.emplace_back(line);
        } else {
            records.back().append("\n").append(line);
        }
        start = end + 1;
    }
    return records;
}

/// True when `needles` occur in `text` in this order.
[[nodiscard]] inline bool in_order(std::string_view text, std::vector<std::string_view> needles) {
    std::size_t from = 0;
    for (auto needle : needles) {
        auto const at = text.find(needle, from);
        if (at == std::string_view::npos) return false;
        from = at + needle.size();
    }
    return true;
}

}  // namespace e2e
