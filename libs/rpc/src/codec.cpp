/*
 * Converts between JSON values and typed values, and builds the error texts that decoding failures
 * return, naming what was found and what was expected. Most `Codec` decoders below check the JSON
 * kind first and return `invalid_type` when it does not fit. Structs go through `RecordReader`,
 * which reads an object by member name or, when allowed, an array in member order, and through
 * `ObjectWriter` on the way out. `read_tag` and `read_unit_variant` turn a variant name into an
 * index into the caller's tag list. Base64 payloads are decoded into an unzeroed buffer that is
 * sized for the worst case and then shrunk.
 */
#include "rpc/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>

#include "json_text.hpp"
#include "schema.hpp"
#include "wire/base64.hpp"

namespace json = boost::json;

namespace rpc {
namespace {

// Makes a double read as floating point: fmt's shortest form of 3.0 is "3", so ".0" is appended to
// give "3.0". Text that already has a '.' or an exponent, such as "1.5" or "1e+20", is left as it
// is, and so are non-finite values like "inf".
std::string format_float(double value) {
    auto text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text.append(".0");
    return text;
}

}  // namespace

// Names the JSON kind that was found, with its value for scalars, for the "invalid type" messages.
// Both integer kinds read as "integer", strings are quoted by `detail::debug_quoted`, and arrays
// and objects are named only by kind.
std::string describe_unexpected(json::value const& value) {
    switch (value.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return fmt::format("boolean `{}`", value.get_bool());
        case json::kind::int64:
            return fmt::format("integer `{}`", value.get_int64());
        case json::kind::uint64:
            return fmt::format("integer `{}`", value.get_uint64());
        case json::kind::double_:
            return fmt::format("floating point `{}`", format_float(value.get_double()));
        case json::kind::string: {
            auto const& s = value.get_string();
            return "string " + detail::debug_quoted({s.data(), s.size()});
        }
        case json::kind::array:
            return "sequence";
        case json::kind::object:
            return "map";
    }
    // Reached only if `kind()` returns a value outside the listed enumerators, because each named
    // kind returns inside the switch.
    return "unknown";
}

util::Error invalid_type(json::value const& value, std::string_view expected) {
    return util::Error{
        fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected)};
}

util::Error invalid_value(std::string_view unexpected, std::string_view expected) {
    return util::Error{fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

util::Error invalid_length(std::size_t length, std::string_view expected) {
    return util::Error{fmt::format("invalid length {}, expected {}", length, expected)};
}

util::Error missing_field(std::string_view name) {
    return util::Error{fmt::format("missing field `{}`", name)};
}

util::Error duplicate_field(std::string_view name) {
    return util::Error{fmt::format("duplicate field `{}`", name)};
}

// Words the accepted names by their count: none gives "there are no variants", one gives "expected
// `a`", two give "expected `a` or `b`", and three or more give "expected one of `a`, `b`, `c`".
util::Error unknown_variant(std::string_view variant, std::span<std::string_view const> expected) {
    std::string text = fmt::format("unknown variant `{}`, ", variant);
    if (expected.empty()) {
        text += "there are no variants";
    } else if (expected.size() == 1) {
        text += fmt::format("expected `{}`", expected[0]);
    } else if (expected.size() == 2) {
        text += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
    } else {
        text += "expected one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) text += ", ";
            text += fmt::format("`{}`", expected[i]);
        }
    }
    return util::Error{std::move(text)};
}

// Reserves the estimated size first, so appending the text needs fewer reallocations when the
// estimate is close.
std::string to_json_text(json::value const& value) {
    std::string out;
    out.reserve(detail::estimate_json_size(value));
    detail::append_json(out, value);
    return out;
}

util::Result<bool> Codec<bool>::decode(json::value const& v) {
    if (auto const* b = v.if_bool()) return *b;
    return invalid_type(v, "a boolean");
}

util::Result<void> Codec<bool>::encode(bool v, json::value& out) {
    out = v;
    return {};
}

namespace detail {

util::Result<std::uint64_t> decode_unsigned(json::value const& v, std::uint64_t max,
                                            std::string_view name) {
    if (auto const* i = v.if_int64()) {
        if (*i < 0 || static_cast<std::uint64_t>(*i) > max) {
            return invalid_value(fmt::format("integer `{}`", *i), name);
        }
        return static_cast<std::uint64_t>(*i);
    }
    if (auto const* u = v.if_uint64()) {
        if (*u > max) return invalid_value(fmt::format("integer `{}`", *u), name);
        return *u;
    }
    return invalid_type(v, name);
}

// An int64 is checked against [min, max] directly. A uint64 is compared with max converted to
// unsigned and then narrowed, so with max INT64_MAX a uint64 of 2^63 is rejected.
util::Result<std::int64_t> decode_signed(json::value const& v, std::int64_t min, std::int64_t max,
                                         std::string_view name) {
    if (auto const* i = v.if_int64()) {
        if (*i < min || *i > max) return invalid_value(fmt::format("integer `{}`", *i), name);
        return *i;
    }
    if (auto const* u = v.if_uint64()) {
        if (*u > static_cast<std::uint64_t>(max)) {
            return invalid_value(fmt::format("integer `{}`", *u), name);
        }
        return static_cast<std::int64_t>(*u);
    }
    return invalid_type(v, name);
}

}  // namespace detail

// Integers are accepted and widened, so 3 decodes as 3.0. Magnitudes above 2^53 can lose precision
// in the cast.
util::Result<double> Codec<double>::decode(json::value const& v) {
    if (auto const* d = v.if_double()) return *d;
    if (auto const* i = v.if_int64()) return static_cast<double>(*i);
    if (auto const* u = v.if_uint64()) return static_cast<double>(*u);
    return invalid_type(v, "f64");
}

util::Result<std::string> Codec<std::string>::decode(json::value const& v) {
    if (auto const* s = v.if_string()) {
        // In place: an Error can be made from a string too.
        return util::Result<std::string>{boost::system::in_place_value, s->data(), s->size()};
    }
    return invalid_type(v, "a string");
}

// Only a string is parsed. A parse failure is reported with the parser's own display text rather
// than in the `invalid_type` form.
util::Result<util::Uid> Codec<util::Uid>::decode(json::value const& v) {
    auto const* s = v.if_string();
    if (s == nullptr) return invalid_type(v, "a string");
    auto uid = util::Uid::parse({s->data(), s->size()});
    if (!uid) return util::Error{uid.error().display()};
    return *uid;
}

// Accepts any object, even one with members, or an empty array. `[1]` fails as "invalid length 1,
// expected 0 elements in sequence".
util::Result<Unit> Codec<Unit>::decode(json::value const& v) {
    if (v.is_object()) return Unit{};
    if (auto const* a = v.if_array()) {
        if (a->empty()) return Unit{};
        return util::Error{
            fmt::format("invalid length {}, expected 0 elements in sequence", a->size())};
    }
    return invalid_type(v, "struct Unit");
}

namespace {

// Decodes `text` into a fresh buffer of type `Out`, which is not zeroed first.
template <class Out>
util::Result<Out> decode_base64(std::string_view text, bool simd) {
    Out out;
    // The buffer is sized for the largest result that `text.size()` characters can give before the
    // decoder writes through `data()`. It is shrunk to the real length once decoding is done.
    out.resize(wire::base64_decoded_room(text.size()));
    auto decoded =
        simd ? wire::base64_decode(text, out.data()) : wire::base64_decode_scalar(text, out.data());
    // On a decoding error the partly written buffer is dropped, and the decoder's message becomes
    // the error.
    if (!decoded.error.empty()) return util::Error{std::move(decoded.error)};
    out.resize(decoded.size);
    return out;
}

}  // namespace

// Takes the SIMD path, while `detail::base64_decode_scalar` runs the same decode on the scalar
// path. Both share `decode_base64`'s sizing and error handling.
util::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    return decode_base64<std::vector<std::uint8_t>>(text, true);
}

namespace detail {
util::Result<std::vector<std::uint8_t>> base64_decode_scalar(std::string_view text) {
    return decode_base64<std::vector<std::uint8_t>>(text, false);
}
}  // namespace detail

util::Result<Base64> Codec<Base64>::decode(json::value const& v) {
    auto const* s = v.if_string();
    if (s == nullptr) return invalid_type(v, "a string");
    // Decoded straight into the value's own buffer, which is not zeroed first.
    auto bytes = decode_base64<Bytes>({s->data(), s->size()}, true);
    if (!bytes) return bytes.error();
    return Base64{std::move(*bytes)};
}

// Clears earlier text and reserves exactly the encoded size before encoding through `data()`, so
// the encoder writes into owned capacity. Only then does `grow` lengthen the text to that size.
void Base64Text::assign(std::span<std::uint8_t const> bytes) {
    auto const size = base64_encoded_size(bytes.size());
    text.clear();
    text.reserve(size);
    base64_encode(bytes, text.data());
    text.grow(size);
}

// The JSON string is resized to the encoded length before `base64_encode` writes into it. Any
// earlier content of `out` is replaced by the new string.
util::Result<void> Codec<Base64>::encode(Base64 const& v, json::value& out) {
    auto& text = out.emplace_string();
    text.resize(base64_encoded_size(v.bytes.size()));
    base64_encode(v.bytes, text.data());
    return {};
}

util::Result<FailureInfo> Codec<FailureInfo>::decode(json::value const& v) {
    // Passing 5 array fields lets a `FailureInfo` arrive either as an object or as an array. The
    // loop takes members in `schema::kFailureMembers` order, which matches the pointer table, so
    // array element i fills member i.
    auto reader = RecordReader::open(v, "struct FailureInfo", 5);
    if (!reader) return reader.error();
    FailureInfo info;
    std::optional<std::string>* const members[] = {&info.authentication_error, &info.security_error,
                                                   &info.request_error, &info.transport_error,
                                                   &info.producer_cancelled};
    for (std::size_t i = 0; i < 5; ++i) {
        auto member = reader->take<std::optional<std::string>>(schema::kFailureMembers[i]);
        if (!member) return member.error();
        *members[i] = std::move(*member);
    }
    return info;
}

// Writes each member through `optional_field` under the same schema names, and in the same order,
// that `decode` reads them.
util::Result<void> Codec<FailureInfo>::encode(FailureInfo const& v, json::value& out) {
    ObjectWriter writer{out};
    auto const& names = schema::kFailureMembers;
    writer.optional_field(names[0], v.authentication_error)
        .optional_field(names[1], v.security_error)
        .optional_field(names[2], v.request_error)
        .optional_field(names[3], v.transport_error)
        .optional_field(names[4], v.producer_cancelled);
    return writer.finish();
}

// An object is read by name, with no array count. An array is allowed only when `array_fields` is
// nonzero, and its elements then fill fields in order. Anything else fails as an invalid type
// naming `expectation`.
util::Result<RecordReader> RecordReader::open(json::value const& value,
                                              std::string_view expectation,
                                              std::size_t array_fields, StreamScope* scope) {
    if (auto const* object = value.if_object()) {
        return RecordReader{object, nullptr, expectation, 0, scope};
    }
    if (array_fields > 0) {
        if (auto const* array = value.if_array()) {
            return RecordReader{nullptr, array, expectation, array_fields, scope};
        }
    }
    return invalid_type(value, expectation);
}

json::value const* RecordReader::get(std::string_view name) const {
    return object_ != nullptr ? object_->if_contains(name) : nullptr;
}

// For the array form, `name` is ignored and the next unread element is returned, so fields must be
// requested in declaration order; past the end it returns null. `get` never consumes, and it
// returns null for the array form.
json::value const* RecordReader::find(std::string_view name) {
    if (object_ != nullptr) return object_->if_contains(name);
    if (next_ < array_->size()) return &(*array_)[next_++];
    return nullptr;
}

// Used for the array form only. With expectation "struct FailureInfo", 5 fields and a 3-element
// array, the text is "invalid length 3, expected struct FailureInfo with 5 elements".
util::Error RecordReader::short_array() const {
    return invalid_length(array_->size(),
                          fmt::format("{} with {} elements", expectation_, fields_));
}

// Replaces `out` with an empty object. A capacity of 0 skips the reserve.
ObjectWriter::ObjectWriter(json::value& out, std::size_t capacity, StreamScope* scope)
    : object_(&out.emplace_object()), scope_(scope) {
    if (capacity > 0) object_->reserve(capacity);
}

// Writes the tag under "type", the same key that `read_tag` looks up.
ObjectWriter& ObjectWriter::tag(std::string_view tag) {
    object_->emplace("type", tag);
    return *this;
}

// A false flag is left out, so only true flags appear in the object.
ObjectWriter& ObjectWriter::flag(std::string_view name, bool value) {
    if (value) field(name, value);
    return *this;
}

// Reads an internally tagged variant and returns its index in `tags`. A missing "type" gives a
// missing-field error, a non-string one gives an invalid type "variant identifier", and an
// unlisted name gives `unknown_variant` listing every tag.
util::Result<std::size_t> read_tag(json::value const& value, std::string_view expectation,
                                   std::span<std::string_view const> tags) {
    auto const* object = value.if_object();
    if (object == nullptr) return invalid_type(value, expectation);
    auto const* tag = object->if_contains("type");
    if (tag == nullptr) return missing_field("type");
    auto const* name = tag->if_string();
    if (name == nullptr) return invalid_type(*tag, "variant identifier");
    std::string_view const text{name->data(), name->size()};
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == text) return i;
    }
    return unknown_variant(text, tags);
}

// Accepts a unit variant either as a bare string "a" or as a one-key map `{"a": null}`. `{"a": 1}`
// with a listed name fails as an invalid type "unit variant", while an unlisted name fails as
// `unknown_variant` whatever its value. A map with zero or several keys fails as an invalid value.
util::Result<std::size_t> read_unit_variant(json::value const& value,
                                            std::span<std::string_view const> tags) {
    std::string_view name;
    if (auto const* s = value.if_string()) {
        name = {s->data(), s->size()};
    } else if (auto const* object = value.if_object()) {
        if (object->size() != 1) return invalid_value("map", "map with a single key");
        auto const& member = *object->begin();
        name = {member.key().data(), member.key().size()};
        if (!member.value().is_null()) {
            for (std::size_t i = 0; i < tags.size(); ++i) {
                if (tags[i] == name) return invalid_type(member.value(), "unit variant");
            }
        }
    } else {
        return invalid_type(value, "string or map");
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == name) return i;
    }
    return unknown_variant(name, tags);
}

}  // namespace rpc
