/*
 * Handles local paths by text alone. parent_of splits on '/' without touching the file system,
 * read_link reads a symlink's target, and resolve_link_target joins a relative target to the
 * link's parent.
 */
#include "local_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace fs {

std::optional<std::filesystem::path> parent_of(std::filesystem::path const& path) {
    std::string_view const text = path.native();
    bool const absolute = text.starts_with('/');
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Empty components from doubled or trailing slashes are skipped.
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        auto const component = text.substr(start, end - start);
        // A leading "." of a relative path names the working directory and stays.
        if (!component.empty() &&
            (component != "." || (!absolute && components.empty() && start == 0))) {
            components.push_back(component);
        }
        start = end + 1;
    }
    // "/" and the empty path have no components. For "./a" the kept "." makes the parent ".", and
    // for "." alone the parent is "".
    if (components.empty()) return std::nullopt;
    components.pop_back();
    std::string parent = absolute ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) parent.push_back('/');
        parent.append(components[i]);
    }
    return std::filesystem::path{std::move(parent)};
}

util::Result<std::filesystem::path> read_link(std::filesystem::path const& path) {
    std::string buffer(256, '\0');
    while (true) {
        ssize_t const n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return util::Error::from_os(errno);
        // readlink returns the byte count and writes no NUL. A result that fills the whole buffer
        // may be cut short, so only a shorter result is final; the buffer doubles from 256 until
        // then.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return {boost::system::in_place_value, std::move(buffer)};
        }
        buffer.resize(buffer.size() * 2);  // possibly truncated: try again with more room
    }
}

util::Result<std::filesystem::path> resolve_link_target(std::filesystem::path const& link,
                                                        std::filesystem::path const& target) {
    if (target.is_absolute()) return {boost::system::in_place_value, target};
    auto parent = parent_of(link);
    if (!parent) {
        return util::Error{"The symbolic link " + util::display(link) +
                           " has no parent directory to resolve its target " +
                           util::display(target)};
    }
    // A relative target counts from the link's directory, not the working directory: link "/d/l"
    // with target "x" gives "/d/x".
    return {boost::system::in_place_value, *parent / target};
}

}  // namespace fs
