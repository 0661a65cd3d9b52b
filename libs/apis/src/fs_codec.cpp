/*
 * Converts the file-system API's values to and from JSON for the rpc layer. A Root decodes from
 * either of two shapes: an array whose first element is the variant tag, or a tagged object read
 * through read_tag and RecordReader. Encoding builds tagged or plain records with ObjectWriter,
 * and each codec returns the result of finish(). ProtocolPath nests the Root codec for its "root"
 * field. The remaining types here only encode, and their enum-like values go out as the names from
 * the to_string functions.
 */
#include "apis/fs_codec.hpp"

#include <array>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace json = boost::json;

namespace apis {

// Maps each Os to its wire name. Imaginary, and any value outside the listed enumerators, falls
// out of the switch to "imaginary", so the result is never an empty view.
std::string_view to_string(Os os) noexcept {
    switch (os) {
        case Os::Windows:
            return "windows";
        case Os::Macos:
            return "macos";
        case Os::Linux:
            return "linux";
        case Os::Other:
            return "other";
        case Os::Imaginary:
            break;
    }
    return "imaginary";
}

}  // namespace apis

namespace rpc {
namespace {

// Index 0 is the Unix root's tag and index 1 the Windows root's tag. Both decoders compare by
// position, and decode tests read_tag's index against 0, so this order must not change.
constexpr std::array<std::string_view, 2> kRootTags = {"/", "drive"};
// Positions must equal OpenMode's underlying values, because decode casts the index straight to
// the enum: "Existing" at index 1 becomes the OpenMode with value 1.
constexpr std::array<std::string_view, 3> kOpenModes = {"Create", "Existing", "New"};
constexpr std::string_view kWindowsRoot = "struct variant Root::Windows";

// The array form of a root: the tag first, then the members of its variant in order.
util::Result<apis::Root> decode_root_array(json::array const& array) {
    // An empty array has no tag, so it is reported as a missing "type" field.
    if (array.empty()) return missing_field("type");
    auto const* tag = array[0].if_string();
    if (tag == nullptr) return invalid_type(array[0], "variant identifier");
    std::string_view const name{tag->data(), tag->size()};
    if (name == kRootTags[0]) {
        // The Unix root has no members, so ["/", x] fails with a length of 1 where 0 elements were
        // expected.
        if (array.size() > 1) return invalid_length(array.size() - 1, "0 elements in sequence");
        return apis::Root{apis::Root::Unix{}};
    }
    if (name != kRootTags[1]) return unknown_variant(name, kRootTags);
    // ["drive"] alone lacks the drive string and is reported as length 0.
    if (array.size() < 2) return invalid_length(0, std::string{kWindowsRoot} + " with 1 element");
    // The drive is decoded before the length is checked, so ["drive", 5, 6] fails on the 5, not on
    // the extra element.
    auto drive = Codec<std::string>::decode(array[1]);
    if (!drive) return drive.error();
    // ["drive", "C:", "x"] reports 2 members where 1 was expected.
    if (array.size() > 2) return invalid_length(array.size() - 1, "1 element in sequence");
    return apis::Root{apis::Root::Windows{std::move(*drive)}};
}

}  // namespace

util::Result<apis::Root> Codec<apis::Root>::decode(json::value const& v) {
    // Only the array form goes to decode_root_array; every other value is read as an internally
    // tagged object.
    if (auto const* array = v.if_array()) return decode_root_array(*array);
    auto tag = read_tag(v, "internally tagged enum Root", kRootTags);
    if (!tag) return tag.error();
    // Index 0 is the "/" tag, which carries no fields. Any other index can only be "drive", which
    // must have a "drive" field.
    if (*tag == 0) return apis::Root{apis::Root::Unix{}};
    auto reader = RecordReader::open(v, kWindowsRoot);
    if (!reader) return reader.error();
    auto drive = reader->take<std::string>("drive");
    if (!drive) return drive.error();
    return apis::Root{apis::Root::Windows{std::move(*drive)}};
}

util::Result<void> Codec<apis::Root>::encode(apis::Root const& v, json::value& out) {
    ObjectWriter writer{out, 2};
    // Every alternative other than Windows is written as the bare "/" tag.
    if (auto const* windows = std::get_if<apis::Root::Windows>(&v.value)) {
        writer.tag(kRootTags[1]).field("drive", windows->drive);
    } else {
        writer.tag(kRootTags[0]);
    }
    return writer.finish();
}

util::Result<apis::ProtocolPath> Codec<apis::ProtocolPath>::decode(json::value const& v) {
    auto reader = RecordReader::open(v, "struct ProtocolPath", 2);
    if (!reader) return reader.error();
    auto root = reader->take<apis::Root>("root");
    if (!root) return root.error();
    auto components = reader->take<std::vector<std::string>>("components");
    if (!components) return components.error();
    // A ProtocolPath array with more than two elements is rejected only after both fields have
    // decoded, so a bad root is reported before the excess length.
    if (auto const* array = v.if_array(); array != nullptr && array->size() > 2) {
        return invalid_length(array->size(), "fewer elements in array");
    }
    return apis::ProtocolPath{std::move(*root), std::move(*components)};
}

util::Result<void> Codec<apis::ProtocolPath>::encode(apis::ProtocolPath const& v,
                                                     json::value& out) {
    // Writes root and then components, the same order in which decode takes them.
    return ObjectWriter{out, 2}.field("root", v.root).field("components", v.components).finish();
}

util::Result<apis::OpenMode> Codec<apis::OpenMode>::decode(json::value const& v) {
    auto index = read_unit_variant(v, kOpenModes);
    if (!index) return index.error();
    return static_cast<apis::OpenMode>(*index);
}

util::Result<void> Codec<apis::OpenMode>::encode(apis::OpenMode v, json::value& out) {
    // The name comes from apis::to_string(OpenMode), which must use the same spellings as
    // kOpenModes for the value to decode again.
    out = apis::to_string(v);
    return {};
}

util::Result<void> Codec<apis::FileAttributes>::encode(apis::FileAttributes const& v,
                                                       json::value& out) {
    return ObjectWriter{out, 8}
        .flag("isDirectory", v.is_directory)
        .flag("isSpecial", v.is_special)
        .flag("isSymlink", v.is_symlink)
        .flag("isReadonly", v.is_readonly)
        .flag("isHidden", v.is_hidden)
        .flag("caseSensitivity", v.case_sensitivity)
        .field("length", v.length)
        .field("lastModified", v.last_modified)
        .finish();
}

util::Result<void> Codec<apis::FileInfo>::encode(apis::FileInfo const& v, json::value& out) {
    ObjectWriter writer{out, 4};
    writer.field("name", v.name)
        .flag("isDirectory", v.is_directory)
        .optional_field("attributes", v.attributes);
    // contentSha1 is written only when a hash is present, and it goes out base64-encoded.
    // Attributes are left to optional_field.
    if (v.content_sha1) writer.field("contentSha1", Base64{*v.content_sha1});
    return writer.finish();
}

util::Result<void> Codec<apis::IOError>::encode(apis::IOError const& v, json::value& out) {
    ObjectWriter writer{out, 3};
    // The error kind becomes the tag, using the names from to_string(IOErrorType).
    writer.tag(apis::to_string(v.type)).field("message", v.message);
    // Only a hash mismatch carries actualHash. If such an error holds no hash, an empty byte list
    // is encoded, so every FileHashMismatch has the field.
    if (v.type == apis::IOErrorType::FileHashMismatch) {
        writer.field("actualHash", Base64{v.actual_hash.value_or(std::vector<std::uint8_t>{})});
    }
    return writer.finish();
}

util::Result<void> Codec<apis::Os>::encode(apis::Os v, json::value& out) {
    // Os::Macos, for example, is written as "macos".
    out = apis::to_string(v);
    return {};
}

util::Result<void> Codec<apis::VekGreeting>::encode(apis::VekGreeting const& v, json::value& out) {
    return ObjectWriter{out, 5}
        .field("vekId", v.vek_id)
        .field("hostName", v.host_name)
        .field("caseSensitivity", v.case_sensitivity)
        .field("os", v.os)
        .field("roots", v.roots)
        .finish();
}

util::Result<void> Codec<util::DetectedCharset>::encode(util::DetectedCharset const& v,
                                                        json::value& out) {
    ObjectWriter writer{out, 2};
    // The tag is chosen by alternative. The final branch covers every alternative that is neither
    // Binary nor Charset, and writes it as "Unknown" with its fallback charset.
    std::visit(
        [&](auto const& answer) {
            using T = std::decay_t<decltype(answer)>;
            if constexpr (std::is_same_v<T, util::DetectedCharset::Binary>) {
                writer.tag("Binary");
            } else if constexpr (std::is_same_v<T, util::DetectedCharset::Charset>) {
                writer.tag("Charset").field("name", answer.name);
            } else {
                writer.tag("Unknown").field("fallbackCharset", answer.fallback_charset);
            }
        },
        v.value);
    return writer.finish();
}

}  // namespace rpc
