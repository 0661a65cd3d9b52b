#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fs/charset.hpp"
#include "fs/fs_ops.hpp"
#include "fs/io_error.hpp"
#include "fs/protocol_path.hpp"
#include "rpc/codec.hpp"
#include "util/error.hpp"
#include "util/uid.hpp"

// The wire form of the file-system service's records. Records are written member by member in
// declaration order; false flags and absent optionals are left out. Only the types that arrive
// as arguments (paths, roots, open modes) are decoded.

namespace apis {

/// The operating system a host reports; written as "windows", "macos", "linux", "other",
/// "imaginary". This host is always `Linux`.
enum class Os { Windows, Macos, Linux, Other, Imaginary };

/// The wire word of an operating system.
[[nodiscard]] std::string_view to_string(Os os) noexcept;

/// The answer of "getGreeting": who this daemon is and what its host looks like.
struct VekGreeting {
    util::Uid vek_id;       // the daemon's instance identifier
    std::string host_name;  // "undefined" when the system would not tell
    bool case_sensitivity = true;
    Os os = Os::Linux;
    std::vector<fs::Root> roots;  // the single Unix root
};

}  // namespace apis

namespace rpc {

/// `{"type":"/"}` or `{"type":"drive","drive":"C:"}`. Decoding finds "type" anywhere in the object
/// and ignores other members of the Unix root; the array form holds the tag first (then the drive).
/// Errors name "internally tagged enum Root" or "struct variant Root::Windows"; an unknown tag is
/// "unknown variant `x`, expected `/` or `drive`".
template <>
struct Codec<fs::Root> {
    static util::Result<fs::Root> decode(boost::json::value const& v);
    static util::Result<void> encode(fs::Root const& v, boost::json::value& out);
};

/// `{"root":...,"components":[...]}`; decodes from an object (members in any order, unknown ones
/// ignored) or a two-element array. Errors name "struct ProtocolPath".
template <>
struct Codec<fs::ProtocolPath> {
    static util::Result<fs::ProtocolPath> decode(boost::json::value const& v);
    static util::Result<void> encode(fs::ProtocolPath const& v, boost::json::value& out);
};

/// "Create", "Existing" or "New" (or an object whose only member is that name).
template <>
struct Codec<fs::OpenMode> {
    static util::Result<fs::OpenMode> decode(boost::json::value const& v);
    static util::Result<void> encode(fs::OpenMode v, boost::json::value& out);
};

/// Flags only when true ("caseSensitivity" therefore always), then "length" and "lastModified".
template <>
struct Codec<fs::FileAttributes> {
    static util::Result<void> encode(fs::FileAttributes const& v, boost::json::value& out);
};

/// "name", "isDirectory" when true, "attributes" and "contentSha1" when present.
template <>
struct Codec<fs::FileInfo> {
    static util::Result<void> encode(fs::FileInfo const& v, boost::json::value& out);
};

/// Tagged by "type"; "message", and "actualHash" (Base64) for a hash mismatch.
template <>
struct Codec<fs::IOError> {
    static util::Result<void> encode(fs::IOError const& v, boost::json::value& out);
};

/// A plain string.
template <>
struct Codec<apis::Os> {
    static util::Result<void> encode(apis::Os v, boost::json::value& out);
};

/// All five members, always.
template <>
struct Codec<apis::VekGreeting> {
    static util::Result<void> encode(apis::VekGreeting const& v, boost::json::value& out);
};

/// `{"type":"Binary"}`, `{"type":"Charset","name":...}` or
/// `{"type":"Unknown","fallbackCharset":...}`.
template <>
struct Codec<fs::DetectedCharset> {
    static util::Result<void> encode(fs::DetectedCharset const& v, boost::json::value& out);
};

}  // namespace rpc
