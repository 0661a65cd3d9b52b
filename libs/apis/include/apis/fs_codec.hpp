#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "apis/fs_ops.hpp"
#include "apis/io_error.hpp"
#include "apis/protocol_path.hpp"
#include "rpc/codec.hpp"
#include "util/charset.hpp"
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
    std::vector<Root> roots;  // the single Unix root
};

}  // namespace apis

namespace rpc {

/// `{"type":"/"}` or `{"type":"drive","drive":"C:"}`. Decoding finds "type" anywhere in the object
/// and ignores other members of the Unix root; the array form holds the tag first (then the drive).
/// Errors name "internally tagged enum Root" or "struct variant Root::Windows"; an unknown tag is
/// "unknown variant `x`, expected `/` or `drive`".
template <>
struct Codec<apis::Root> {
    static util::Result<apis::Root> decode(boost::json::value const& v);
    static util::Result<void> encode(apis::Root const& v, boost::json::value& out);
};

/// `{"root":...,"components":[...]}`; decodes from an object (members in any order, unknown ones
/// ignored) or a two-element array. Errors name "struct ProtocolPath".
template <>
struct Codec<apis::ProtocolPath> {
    static util::Result<apis::ProtocolPath> decode(boost::json::value const& v);
    static util::Result<void> encode(apis::ProtocolPath const& v, boost::json::value& out);
};

/// "Create", "Existing" or "New" (or an object whose only member is that name).
template <>
struct Codec<apis::OpenMode> {
    static util::Result<apis::OpenMode> decode(boost::json::value const& v);
    static util::Result<void> encode(apis::OpenMode v, boost::json::value& out);
};

/// Flags only when true ("caseSensitivity" therefore always), then "length" and "lastModified".
template <>
struct Codec<apis::FileAttributes> {
    static util::Result<void> encode(apis::FileAttributes const& v, boost::json::value& out);
};

/// "name", "isDirectory" when true, "attributes" and "contentSha1" when present.
template <>
struct Codec<apis::FileInfo> {
    static util::Result<void> encode(apis::FileInfo const& v, boost::json::value& out);
};

/// Tagged by "type"; "message", and "actualHash" (Base64) for a hash mismatch.
template <>
struct Codec<apis::IOError> {
    static util::Result<void> encode(apis::IOError const& v, boost::json::value& out);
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
struct Codec<util::DetectedCharset> {
    static util::Result<void> encode(util::DetectedCharset const& v, boost::json::value& out);
};

}  // namespace rpc
