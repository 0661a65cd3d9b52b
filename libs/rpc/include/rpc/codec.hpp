#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/protocol.hpp"
#include "util/error.hpp"
#include "util/uid.hpp"
#include "wire/base64.hpp"

namespace rpc {

// ---------------------------------------------------------------------------------------------
// Error texts of the value decoding. Clients see them in "requestError", so they keep one fixed
// wording: "invalid type: integer `5`, expected a string", "missing field `path`", ...

/// How a JSON value is named in "invalid type" errors: null, boolean `true`, integer `5`,
/// floating point `1.5`, string "abc", sequence, map.
[[nodiscard]] std::string describe_unexpected(boost::json::value const& value);
/// "invalid type: <unexpected>, expected <expected>".
[[nodiscard]] util::Error invalid_type(boost::json::value const& value, std::string_view expected);
/// "invalid value: <unexpected>, expected <expected>", e.g. unexpected "integer `-1`".
[[nodiscard]] util::Error invalid_value(std::string_view unexpected, std::string_view expected);
/// "invalid length <length>, expected <expected>".
[[nodiscard]] util::Error invalid_length(std::size_t length, std::string_view expected);
/// "missing field `<name>`".
[[nodiscard]] util::Error missing_field(std::string_view name);
/// "duplicate field `<name>`".
[[nodiscard]] util::Error duplicate_field(std::string_view name);
/// "unknown variant `<variant>`, expected ..." listing `expected` in order: "`A`" for one tag,
/// "`A` or `B`" for two, "one of `A`, `B`, `C`" for more.
[[nodiscard]] util::Error unknown_variant(std::string_view variant,
                                          std::span<std::string_view const> expected);

/// Compact JSON text of `value`, for log lines and tests.
[[nodiscard]] std::string to_json_text(boost::json::value const& value);

// ---------------------------------------------------------------------------------------------
// The codec: how each type is read from and written to a JSON value.

/// Specialised per type: `static util::Result<T> decode(boost::json::value const&)` and
/// `static util::Result<void> encode(T const&, boost::json::value& out)`. A type whose values may
/// hold streams (channel ends, deferred values, and the containers and records around them)
/// takes the stream scope as a last argument of both, `StreamScope*` (null: there is none), and
/// registers each stream it meets there. Encoding a channel end or deferred value moves its
/// contents out, so it takes the value as `T&`. Encoding fails only for channel ends and deferred
/// values (no scope, contents already taken). A specialisation may add `static T missing()`: the
/// value of a record member that is absent (optionals read it as empty); without it an absent
/// member is "missing field `x`".
template <class T>
struct Codec;

class StreamScope;

/// True for types that read an absent record member as a value of their own.
template <class T>
concept HasMissing = requires {
    { Codec<T>::missing() } -> std::convertible_to<T>;
};

/// Decodes `value` as a T, registering the streams inside it in `scope`.
template <class T>
[[nodiscard]] util::Result<T> decode(boost::json::value const& value,
                                     StreamScope* scope = nullptr) {
    if constexpr (requires { Codec<T>::decode(value, scope); }) {
        return Codec<T>::decode(value, scope);
    } else {
        return Codec<T>::decode(value);
    }
}

/// Encodes `value` into `out` (which is overwritten), registering the streams inside it in
/// `scope`. A channel end or deferred value inside a non-const `value` is moved out.
template <class V>
[[nodiscard]] util::Result<void> encode_into(V& value, boost::json::value& out,
                                             StreamScope* scope = nullptr) {
    using T = std::remove_const_t<V>;
    if constexpr (requires { Codec<T>::encode(value, out, scope); }) {
        return Codec<T>::encode(value, out, scope);
    } else {
        return Codec<T>::encode(value, out);
    }
}

/// Encodes `value` into a new JSON value.
template <class V>
[[nodiscard]] util::Result<boost::json::value> encode(V&& value, StreamScope* scope = nullptr) {
    boost::json::value out;
    if (auto r = encode_into(value, out, scope); !r) return r.error();
    return out;
}

/// Types that the codec can write.
template <class T>
concept Encodable = requires(T& value, boost::json::value& out) {
    { encode_into(value, out) } -> std::same_as<util::Result<void>>;
};

template <>
struct Codec<bool> {
    static util::Result<bool> decode(boost::json::value const& v);
    static util::Result<void> encode(bool v, boost::json::value& out);
};

namespace detail {
/// Range-checked integer decoding; `name` is "u32", "i64", ...
util::Result<std::uint64_t> decode_unsigned(boost::json::value const& v, std::uint64_t max,
                                            std::string_view name);
util::Result<std::int64_t> decode_signed(boost::json::value const& v, std::int64_t min,
                                         std::int64_t max, std::string_view name);
}  // namespace detail

template <>
struct Codec<std::uint16_t> {
    static util::Result<std::uint16_t> decode(boost::json::value const& v) {
        auto r = detail::decode_unsigned(v, 0xFFFF, "u16");
        if (!r) return r.error();
        return static_cast<std::uint16_t>(*r);
    }
    static util::Result<void> encode(std::uint16_t v, boost::json::value& out) {
        out = static_cast<std::uint64_t>(v);
        return {};
    }
};

template <>
struct Codec<std::uint32_t> {
    static util::Result<std::uint32_t> decode(boost::json::value const& v) {
        auto r = detail::decode_unsigned(v, 0xFFFFFFFF, "u32");
        if (!r) return r.error();
        return static_cast<std::uint32_t>(*r);
    }
    static util::Result<void> encode(std::uint32_t v, boost::json::value& out) {
        out = static_cast<std::uint64_t>(v);
        return {};
    }
};

template <>
struct Codec<std::uint64_t> {
    static util::Result<std::uint64_t> decode(boost::json::value const& v) {
        return detail::decode_unsigned(v, ~std::uint64_t{0}, "u64");
    }
    static util::Result<void> encode(std::uint64_t v, boost::json::value& out) {
        out = v;
        return {};
    }
};

template <>
struct Codec<std::int32_t> {
    static util::Result<std::int32_t> decode(boost::json::value const& v) {
        auto r = detail::decode_signed(v, INT32_MIN, INT32_MAX, "i32");
        if (!r) return r.error();
        return static_cast<std::int32_t>(*r);
    }
    static util::Result<void> encode(std::int32_t v, boost::json::value& out) {
        out = static_cast<std::int64_t>(v);
        return {};
    }
};

template <>
struct Codec<std::int64_t> {
    static util::Result<std::int64_t> decode(boost::json::value const& v) {
        return detail::decode_signed(v, INT64_MIN, INT64_MAX, "i64");
    }
    static util::Result<void> encode(std::int64_t v, boost::json::value& out) {
        out = v;
        return {};
    }
};

template <>
struct Codec<double> {
    static util::Result<double> decode(boost::json::value const& v);
    static util::Result<void> encode(double v, boost::json::value& out) {
        out = v;
        return {};
    }
};

template <>
struct Codec<std::string> {
    static util::Result<std::string> decode(boost::json::value const& v);
    static util::Result<void> encode(std::string const& v, boost::json::value& out) {
        out.emplace_string().assign(v.data(), v.size());
        return {};
    }
};

/// A `Uid` is a JSON string; one that is not a valid identifier fails with the parse error's
/// display text.
template <>
struct Codec<util::Uid> {
    static util::Result<util::Uid> decode(boost::json::value const& v);
    static util::Result<void> encode(util::Uid const& v, boost::json::value& out) {
        out.emplace_string().assign(v.view().data(), v.size());
        return {};
    }
};

/// Any JSON value, taken as it stands.
template <>
struct Codec<boost::json::value> {
    static util::Result<boost::json::value> decode(boost::json::value const& v) { return v; }
    static util::Result<void> encode(boost::json::value const& v, boost::json::value& out) {
        out = v;
        return {};
    }
};

/// null reads as empty; an absent record member too. Empty writes null.
template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> missing() { return std::nullopt; }
    static util::Result<std::optional<T>> decode(boost::json::value const& v, StreamScope* scope) {
        if (v.is_null()) return std::optional<T>{};
        auto r = rpc::decode<T>(v, scope);
        if (!r) return r.error();
        return std::optional<T>{std::move(*r)};
    }
    template <class V>  // [const] std::optional<T>
    static util::Result<void> encode(V& v, boost::json::value& out, StreamScope* scope) {
        if (!v) {
            out = nullptr;
            return {};
        }
        return encode_into(*v, out, scope);
    }
};

/// A JSON array ("a sequence").
template <class T>
struct Codec<std::vector<T>> {
    static util::Result<std::vector<T>> decode(boost::json::value const& v, StreamScope* scope) {
        auto const* array = v.if_array();
        if (array == nullptr) return invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(array->size());
        for (auto const& element : *array) {
            auto r = rpc::decode<T>(element, scope);
            if (!r) return r.error();
            out.push_back(std::move(*r));
        }
        return out;
    }
    template <class V>  // [const] std::vector<T>
    static util::Result<void> encode(V& v, boost::json::value& out, StreamScope* scope) {
        auto& array = out.emplace_array();
        array.resize(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (auto r = encode_into(v[i], array[i], scope); !r) return r;
        }
        return {};
    }
};

/// A JSON object mapping names to values ("a map"); written in ascending name order.
template <class T>
struct Codec<std::map<std::string, T>> {
    static util::Result<std::map<std::string, T>> decode(boost::json::value const& v,
                                                         StreamScope* scope) {
        auto const* object = v.if_object();
        if (object == nullptr) return invalid_type(v, "a map");
        std::map<std::string, T> out;
        for (auto const& member : *object) {
            auto r = rpc::decode<T>(member.value(), scope);
            if (!r) return r.error();
            out.insert_or_assign(std::string{member.key()}, std::move(*r));
        }
        return out;
    }
    template <class V>  // [const] std::map<std::string, T>
    static util::Result<void> encode(V& v, boost::json::value& out, StreamScope* scope) {
        auto& object = out.emplace_object();
        object.reserve(v.size());
        for (auto& [key, value] : v) {
            auto& slot = object[key];
            if (auto r = encode_into(value, slot, scope); !r) return r;
        }
        return {};
    }
};

/// `{}`; any object (members ignored) or an empty array reads as Unit.
template <>
struct Codec<Unit> {
    static util::Result<Unit> decode(boost::json::value const& v);
    static util::Result<void> encode(Unit const&, boost::json::value& out) {
        out.emplace_object();
        return {};
    }
};

// The Base64 text format itself lives in the `wire` library.
using wire::base64_encode;
using wire::base64_encoded_size;
/// Decodes standard Base64 with "=" padding. Errors name the offending byte and its offset
/// ("Invalid byte 33, offset 4."), a bad length or bad padding.
[[nodiscard]] util::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

namespace detail {
/// `base64_decode` without the SIMD bulk decoder (the one CPUs without SSSE3 use): the reference
/// that the tests compare the fast decoder against.
[[nodiscard]] util::Result<std::vector<std::uint8_t>> base64_decode_scalar(std::string_view text);
}  // namespace detail

/// A JSON string of standard Base64; encoded straight into the JSON string's buffer.
template <>
struct Codec<Base64> {
    static util::Result<Base64> decode(boost::json::value const& v);
    static util::Result<void> encode(Base64 const& v, boost::json::value& out);
};

/// Bytes already written out as their standard Base64 text, in the JSON string that carries them:
/// the same JSON string as `Base64` of those bytes, with the encoding done wherever the value was
/// made (a blocking-pool thread, say) instead of on the thread that sends it. Encoding moves the
/// text out, so a value is encoded once; it is never decoded.
struct Base64Text {
    boost::json::string text;

    Base64Text() = default;
    /// The Base64 text of `bytes`.
    explicit Base64Text(std::span<std::uint8_t const> bytes) { assign(bytes); }
    /// Replaces the text with the Base64 text of `bytes`, in the room the text has if it is
    /// enough.
    void assign(std::span<std::uint8_t const> bytes);
};

template <>
struct Codec<Base64Text> {
    static util::Result<void> encode(Base64Text& v, boost::json::value& out) {
        out.emplace_string() = std::move(v.text);
        return {};
    }
};

/// Five optional strings; absent and null members are unset, unset members are left out.
template <>
struct Codec<FailureInfo> {
    static util::Result<FailureInfo> decode(boost::json::value const& v);
    static util::Result<void> encode(FailureInfo const& v, boost::json::value& out);
};

// ---------------------------------------------------------------------------------------------
// Helpers for records and tagged enumerations.

/// Reads the members of a record. A record is a JSON object whose members are taken by name in
/// any order (unknown members ignored); when opened with `array_fields` > 0 it may also be a JSON
/// array holding the members in declaration order.
class RecordReader {
public:
    /// Opens `value` as the record `expectation` ("struct ProtocolPath"). Anything other than an
    /// object (or an array, when allowed) is "invalid type: ..., expected <expectation>".
    /// `value` must outlive the reader.
    /// The streams inside the members are registered in `scope`.
    [[nodiscard]] static util::Result<RecordReader> open(boost::json::value const& value,
                                                         std::string_view expectation,
                                                         std::size_t array_fields = 0,
                                                         StreamScope* scope = nullptr);

    /// Decodes the next member, named `name`. An absent member is "missing field `name`" unless
    /// its type reads absence as a value (optionals); in the array form a missing element is
    /// "invalid length n, expected <expectation> with m elements".
    template <class T>
    [[nodiscard]] util::Result<T> take(std::string_view name) {
        boost::json::value const* member = find(name);
        if (member == nullptr) {
            if (array_ != nullptr) return short_array();
            if constexpr (HasMissing<T>) {
                return Codec<T>::missing();
            } else {
                return missing_field(name);
            }
        }
        return rpc::decode<T>(*member, scope_);
    }

    /// The raw value of member `name`, or nullptr when absent (object form only).
    [[nodiscard]] boost::json::value const* get(std::string_view name) const;

private:
    RecordReader(boost::json::object const* object, boost::json::array const* array,
                 std::string_view expectation, std::size_t fields, StreamScope* scope)
        : object_(object),
          array_(array),
          expectation_(expectation),
          fields_(fields),
          scope_(scope) {}
    boost::json::value const* find(std::string_view name);
    util::Error short_array() const;

    boost::json::object const* object_;
    boost::json::array const* array_;
    std::string_view expectation_;
    std::size_t fields_;
    StreamScope* scope_;
    std::size_t next_ = 0;
};

/// Writes a record as a JSON object, members in the order of the calls. The first encoding error
/// sticks and is returned by `finish`.
class ObjectWriter {
public:
    /// Makes `out` an empty object with room for `capacity` members. The streams inside the
    /// members are registered in `scope`.
    explicit ObjectWriter(boost::json::value& out, std::size_t capacity = 0,
                          StreamScope* scope = nullptr);

    /// Writes "type": `tag` (for tagged enumerations: call it first).
    ObjectWriter& tag(std::string_view tag);

    /// Writes member `name`. A channel end or deferred value inside a non-const `value` is
    /// moved out.
    template <class V>
    ObjectWriter& field(std::string_view name, V&& value) {
        if (!status_) return *this;
        auto& slot = object_->emplace(name, nullptr).first->value();
        if (auto r = encode_into(value, slot, scope_); !r) status_ = r.error();
        return *this;
    }

    /// Writes member `name` only when `value` is present.
    template <class V>  // [const] std::optional<T>
    ObjectWriter& optional_field(std::string_view name, V& value) {
        if (value) field(name, *value);
        return *this;
    }

    /// Writes the boolean member `name` only when `value` is true.
    ObjectWriter& flag(std::string_view name, bool value);

    [[nodiscard]] util::Result<void> finish() { return status_; }

private:
    boost::json::object* object_;
    StreamScope* scope_;
    util::Result<void> status_;
};

/// Index in `tags` of the "type" member of an internally tagged enumeration (the member may stand
/// anywhere in the object). Errors: not an object ("invalid type: ..., expected <expectation>",
/// e.g. "internally tagged enum Root"), "missing field `type`", a tag that is not a string, and
/// "unknown variant ..." listing `tags`.
[[nodiscard]] util::Result<std::size_t> read_tag(boost::json::value const& value,
                                                 std::string_view expectation,
                                                 std::span<std::string_view const> tags);

/// Index in `tags` of an enumeration without data, given as its name ("Create") or as an object
/// whose only member is the name (with a null value). Errors: unknown names ("unknown variant
/// ..."), objects with another number of members ("invalid value: map, expected map with a single
/// key"), other kinds ("invalid type: ..., expected string or map").
[[nodiscard]] util::Result<std::size_t> read_unit_variant(boost::json::value const& value,
                                                          std::span<std::string_view const> tags);

/// `{"type":"success","value":...}` or `{"type":"failure","error":...}`. Never decoded.
template <class T, class E>
struct Codec<RpcResult<T, E>> {
    template <class V>  // [const] RpcResult<T, E>
    static util::Result<void> encode(V& v, boost::json::value& out, StreamScope* scope) {
        ObjectWriter writer{out, 2, scope};
        if (v.is_success()) {
            writer.tag("success").field("value", v.value());
        } else {
            writer.tag("failure").field("error", v.error());
        }
        return writer.finish();
    }
};

}  // namespace rpc
