#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput, which the replay test renames
// so that one executable holds them all.

namespace fuzz {

inline std::string_view text_of(std::uint8_t const* data, std::size_t size) noexcept {
    return {reinterpret_cast<char const*>(data), size};
}

/// Ends the run as a crash when a property the target checks does not hold.
inline void check(bool holds, char const* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz
