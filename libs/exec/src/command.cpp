/*
 * Turns commands and environment options into debug text, and builds the NAME=value list a child's
 * environment starts from. The debug text and the description share the map and path helpers. They
 * differ only in shape: the description leads with the quoted program. `child_environment` uses a
 * visitor over the option's variant, with Merge the only case that combines the inherited entries
 * with the given map.
 */
#include "exec/command.hpp"

#include <string_view>

#include "util/debug_text.hpp"

namespace exec {

namespace {

// Gives {"A": "1", "B": "2"} in the map's sorted key order. The flag keeps ", " off the first
// entry, and an empty map gives "{}".
std::string quoted_map(std::map<std::string, std::string> const& map) {
    std::string out = "{";
    bool first = true;
    for (auto const& [name, value] : map) {
        if (!first) out += ", ";
        first = false;
        out += util::debug_quoted(name) + ": " + util::debug_quoted(value);
    }
    return out + "}";
}

// An absent directory prints "None"; a present one is quoted inside Some(...).
std::string optional_path(std::optional<std::filesystem::path> const& path) {
    return path ? "Some(" + util::debug_quoted(path->string()) + ")" : "None";
}

// The name is the text before the first '='. "A=1=2" gives "A", and an entry with no '=' is all
// name, since find returns npos.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string debug_string(EnvironmentOption const& env) {
    struct Render {
        std::string operator()(EnvironmentOption::Clear const&) const { return "Clear"; }
        std::string operator()(EnvironmentOption::Inherit const&) const { return "Inherit"; }
        std::string operator()(EnvironmentOption::Replace const& r) const {
            return "Replace { value: " + quoted_map(r.value) + " }";
        }
        std::string operator()(EnvironmentOption::Merge const& m) const {
            return "Merge { value: " + quoted_map(m.value) + " }";
        }
    };
    return std::visit(Render{}, env.kind);
}

std::string debug_string(Command const& command) {
    return "Command { program: " + util::debug_quoted(command.program) +
           ", arguments: " + util::debug_quoted_list(command.arguments) +
           ", current_dir: " + optional_path(command.current_dir) +
           ", env: " + debug_string(command.env) + " }";
}

std::string description(Command const& command) {
    return util::debug_quoted(command.program) + " (cwd " + optional_path(command.current_dir) +
           ", arguments " + util::debug_quoted_list(command.arguments) + ", env " +
           debug_string(command.env) + ")";
}

std::vector<std::string> child_environment(EnvironmentOption const& env,
                                           std::vector<std::string> const& inherited) {
    // Emits map entries in sorted key order as name + "=" + value.
    auto entries = [](std::map<std::string, std::string> const& map) {
        std::vector<std::string> out;
        out.reserve(map.size());
        for (auto const& [name, value] : map) out.push_back(name + "=" + value);
        return out;
    };
    // Holds references to the caller's inherited list and the lambda. Both live until std::visit
    // returns.
    struct Build {
        std::vector<std::string> const& inherited;
        decltype(entries)& to_entries;
        std::vector<std::string> operator()(EnvironmentOption::Clear const&) const { return {}; }
        std::vector<std::string> operator()(EnvironmentOption::Inherit const&) const {
            return inherited;
        }
        std::vector<std::string> operator()(EnvironmentOption::Replace const& r) const {
            return to_entries(r.value);
        }
        // Drops inherited entries whose name the map sets, then appends the map's entries.
        // Inherited ["A=1","B=2"] merged with {A:"9"} gives ["B=2","A=9"].
        std::vector<std::string> operator()(EnvironmentOption::Merge const& m) const {
            std::vector<std::string> out;
            for (auto const& entry : inherited) {
                // std::map with std::less<std::string> has no heterogeneous lookup, so a
                // std::string is built from the view. Inherited duplicates of a name the map lacks
                // are all kept.
                if (!m.value.contains(std::string{name_of(entry)})) out.push_back(entry);
            }
            auto added = to_entries(m.value);
            out.insert(out.end(), added.begin(), added.end());
            return out;
        }
    };
    return std::visit(Build{inherited, entries}, env.kind);
}

}  // namespace exec
