#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "util/error.hpp"

// The JSON codec of these records lives with the RPC glue of the services that carry them; this
// header knows nothing about JSON.

namespace fs {

/// Where a protocol path starts.
struct Root {
    /// The single root "/" of a Unix file system.
    struct Unix {
        friend bool operator==(Unix const&, Unix const&) = default;
    };
    /// A Windows root: "C:" for a drive letter, otherwise the root's prefix text unchanged.
    struct Windows {
        std::string drive;
        friend bool operator==(Windows const&, Windows const&) = default;
    };

    std::variant<Unix, Windows> value;
    friend bool operator==(Root const&, Root const&) = default;
};

/// A path as it crosses the wire: a root and the names below it, outermost first. Components made
/// by this daemon are valid UTF-8, never empty, never "." and never contain "/"; they may be "..".
struct ProtocolPath {
    Root root;
    std::vector<std::string> components;
    friend bool operator==(ProtocolPath const&, ProtocolPath const&) = default;
};

/// Converts an absolute local path. The root is `Unix`; the components are the path split at "/"
/// with repeated and trailing separators ignored, "." dropped and ".." kept. A component that is
/// not valid UTF-8 is kept with each invalid byte sequence replaced by U+FFFD (so such a path does
/// not convert back to the same file). Errors: a relative path gives the plain (non-I/O) error
/// "Protocol paths must be absolute: " + the path (invalid UTF-8 shown as U+FFFD). Pure; any
/// thread.
[[nodiscard]] util::Result<ProtocolPath> from_local_path(std::filesystem::path const& path);

/// Converts to a local path without normalisation: starts with "/" (`Unix`) or "\\?\" + drive +
/// "\" (`Windows`, a relative path on this host), then appends each component: a "/" goes between
/// unless the path already ends with one, a component beginning with "/" replaces everything so
/// far, an empty component leaves a trailing separator, ".." and "." are kept literally. Cannot
/// fail. Pure; any thread.
[[nodiscard]] std::filesystem::path to_local_path(ProtocolPath const& path);

/// The debug rendering used in log lines:
/// `ProtocolPath { root: Unix, components: ["a", "b"] }`, a Windows root as
/// `Windows { drive: "C:" }`. Strings are quoted with `"` and `\` escaped, control characters as
/// `\n`, `\r`, `\t`, `\0` or `\u{..}`.
[[nodiscard]] std::string debug_string(ProtocolPath const& path);

}  // namespace fs

/// Formats a `ProtocolPath` as its debug rendering.
template <>
struct fmt::formatter<fs::ProtocolPath> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(fs::ProtocolPath const& path, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(fs::debug_string(path), ctx);
    }
};
