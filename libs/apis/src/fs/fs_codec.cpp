/*
 * Converts the file service's types to and from JSON. A Root decodes from either an array whose
 * first element is the tag or a tagged object, a ProtocolPath from a record of root and
 * components, and an OpenMode from a unit-variant name; the other types get only encoders here.
 * Encoders build objects through ObjectWriter's chained calls and return the result of finish.
 * Decoders return the first error they meet. The tag arrays serve both directions, so a tag's
 * position in them fixes which variant it selects.
 */
#include "apis/fs/fs_codec.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <utility>
#include <variant>

namespace json = boost::json;

namespace apis {

// Any value other than the four named enumerators, including Imaginary and a value cast from
// outside the enum, falls out of the switch to "imaginary".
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

constexpr std::array<std::string_view, 2> kRootTags = {"/", "drive"};
constexpr std::array<std::string_view, 3> kOpenModes = {"Create", "Existing", "New"};
constexpr std::string_view kWindowsRoot = "struct variant Root::Windows";

// The array form of a root: the tag first, then the members of its variant in order.
util::Result<fs::Root> decode_root_array(json::array const& array) {
    // An empty array has no tag to read, so it is reported as a missing "type" field.
    if (array.empty()) return missing_field("type");
    auto const* tag = array[0].if_string();
    if (tag == nullptr) return invalid_type(array[0], "variant identifier");
    std::string_view const name{tag->data(), tag->size()};
    // ["/"] is the Unix root and takes no members, so ["/", "x"] fails with an excess length of 1.
    if (name == kRootTags[0]) {
        if (array.size() > 1) return invalid_length(array.size() - 1, "0 elements in sequence");
        return fs::Root{fs::Root::Unix{}};
    }
    if (name != kRootTags[1]) return unknown_variant(name, kRootTags);
    // ["drive"] alone reports a length of 0 against the one-element Windows variant.
    if (array.size() < 2) return invalid_length(0, std::string{kWindowsRoot} + " with 1 element");
    // The drive is decoded before extra elements are counted, so ["drive", 5, "y"] reports the
    // type error of 5 rather than the length.
    auto drive = Codec<std::string>::decode(array[1]);
    if (!drive) return drive.error();
    if (array.size() > 2) return invalid_length(array.size() - 1, "1 element in sequence");
    return fs::Root{fs::Root::Windows{std::move(*drive)}};
}

}  // namespace

util::Result<fs::Root> Codec<fs::Root>::decode(json::value const& v) {
    if (auto const* array = v.if_array()) return decode_root_array(*array);
    // Any non-array value is read as a tagged object. read_tag yields the tag's index in
    // kRootTags: 0 for "/" and 1 for "drive".
    auto tag = read_tag(v, "internally tagged enum Root", kRootTags);
    if (!tag) return tag.error();
    if (*tag == 0) return fs::Root{fs::Root::Unix{}};
    // Only the "drive" tag reaches here, and its member is read from the same object as a record.
    auto reader = RecordReader::open(v, kWindowsRoot);
    if (!reader) return reader.error();
    auto drive = reader->take<std::string>("drive");
    if (!drive) return drive.error();
    return fs::Root{fs::Root::Windows{std::move(*drive)}};
}

util::Result<void> Codec<fs::Root>::encode(fs::Root const& v, json::value& out) {
    ObjectWriter writer{out, 2};
    // Every alternative other than Windows is written as the "/" tag with no fields.
    if (auto const* windows = std::get_if<fs::Root::Windows>(&v.value)) {
        writer.tag(kRootTags[1]).field("drive", windows->drive);
    } else {
        writer.tag(kRootTags[0]);
    }
    return writer.finish();
}

util::Result<fs::ProtocolPath> Codec<fs::ProtocolPath>::decode(json::value const& v) {
    auto reader = RecordReader::open(v, "struct ProtocolPath", 2);
    if (!reader) return reader.error();
    auto root = reader->take<fs::Root>("root");
    if (!root) return root.error();
    auto components = reader->take<std::vector<std::string>>("components");
    if (!components) return components.error();
    // Both members are taken before this check, so a three-element array with a bad root reports
    // the root's error; an object input is not counted here.
    if (auto const* array = v.if_array(); array != nullptr && array->size() > 2) {
        return invalid_length(array->size(), "fewer elements in array");
    }
    return fs::ProtocolPath{std::move(*root), std::move(*components)};
}

util::Result<void> Codec<fs::ProtocolPath>::encode(fs::ProtocolPath const& v, json::value& out) {
    return ObjectWriter{out, 2}.field("root", v.root).field("components", v.components).finish();
}

util::Result<fs::OpenMode> Codec<fs::OpenMode>::decode(json::value const& v) {
    auto index = read_unit_variant(v, kOpenModes);
    if (!index) return index.error();
    // The index is cast straight to the enum, so kOpenModes must list the names in the
    // enumerators' order: "Existing" at index 1 becomes the enumerator of value 1.
    return static_cast<fs::OpenMode>(*index);
}

util::Result<void> Codec<fs::OpenMode>::encode(fs::OpenMode v, json::value& out) {
    out = fs::to_string(v);
    return {};
}

util::Result<void> Codec<fs::FileAttributes>::encode(fs::FileAttributes const& v,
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

util::Result<void> Codec<fs::FileInfo>::encode(fs::FileInfo const& v, json::value& out) {
    ObjectWriter writer{out, 4};
    writer.field("name", v.name)
        .flag("isDirectory", v.is_directory)
        .optional_field("attributes", v.attributes);
    // contentSha1 is left out when no hash is present; otherwise it is written as Base64 of the
    // digest bytes.
    if (v.content_sha1) writer.field("contentSha1", Base64{*v.content_sha1});
    return writer.finish();
}

util::Result<void> Codec<fs::IOError>::encode(fs::IOError const& v, json::value& out) {
    ObjectWriter writer{out, 3};
    writer.tag(fs::to_string(v.type)).field("message", v.message);
    // Only a hash mismatch carries actualHash. When that error has no hash, the field is still
    // written, as Base64 of zero bytes.
    if (v.type == fs::IOErrorType::FileHashMismatch) {
        writer.field("actualHash", Base64{v.actual_hash.value_or(std::vector<std::uint8_t>{})});
    }
    return writer.finish();
}

util::Result<void> Codec<apis::Os>::encode(apis::Os v, json::value& out) {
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

util::Result<void> Codec<fs::DetectedCharset>::encode(fs::DetectedCharset const& v,
                                                      json::value& out) {
    ObjectWriter writer{out, 2};
    // The tag names the active alternative. Any alternative that is neither Binary nor Charset is
    // written as "Unknown" with its fallback charset.
    std::visit(
        [&](auto const& answer) {
            using T = std::decay_t<decltype(answer)>;
            if constexpr (std::is_same_v<T, fs::DetectedCharset::Binary>) {
                writer.tag("Binary");
            } else if constexpr (std::is_same_v<T, fs::DetectedCharset::Charset>) {
                writer.tag("Charset").field("name", answer.name);
            } else {
                writer.tag("Unknown").field("fallbackCharset", answer.fallback_charset);
            }
        },
        v.value);
    return writer.finish();
}

}  // namespace rpc
