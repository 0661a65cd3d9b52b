/*
 * Converts transport frames and RPC messages between their typed variants and compact JSON text,
 * and renders both for logs. Decoding tries a hand-written fast path first:
 * decode_transport_message_fast for frames, decode_stream_data_fast for upload chunks. When the
 * fast path gives up, it falls back on parse_json and MessageReader, which reject repeated members
 * and move large values out of the parsed tree. Encoding appends constant heads and member
 * prefixes from the schema and escapes strings through the json_text helpers. RpcWriter is shared
 * by encode_rpc_message and wrap_plain_stream_data, so both produce the same text for a stream
 * datum.
 */
#include "rpc/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "json_text.hpp"
#include "rpc/codec.hpp"
#include "schema.hpp"
#include "wire/json_string.hpp"

namespace json = boost::json;

namespace rpc {
namespace {

using schema::kFailureMembers;
using schema::kRpcTags;
using schema::kTransportTags;

// Reads the members of one tagged message from a parsed document: the object is owned, so large
// members ("args", "result", "data") are moved out rather than copied.
class MessageReader {
public:
    // Precondition: parsed.value holds an object, since get_object does not check the kind.
    // `parsed` must outlive the reader, which keeps references into it.
    explicit MessageReader(detail::ParsedJson& parsed)
        : parsed_(parsed), object_(parsed.value.get_object()) {}

    // Fails on a duplicate of any member that the message reads, "type" included.
    util::Result<void> check_duplicates(std::initializer_list<std::string_view> members) const {
        // "type" is checked before the listed members, so a message that repeats both reports
        // "type".
        if (detail::is_duplicate(parsed_, "", schema::kType)) return duplicate_field(schema::kType);
        for (auto name : members) {
            if (detail::is_duplicate(parsed_, "", name)) return duplicate_field(name);
        }
        return {};
    }

    template <class T>
    util::Result<T> take(std::string_view name) const {
        // Reads in place without moving. A missing member is accepted only for types whose Codec
        // offers missing(); every other type gets a missing-field error.
        auto const* member = object_.if_contains(name);
        if (member == nullptr) {
            if constexpr (HasMissing<T>) {
                return Codec<T>::missing();
            } else {
                return missing_field(name);
            }
        }
        return Codec<T>::decode(*member);
    }

    // Moves the member out and leaves a moved-from value in the object, so each name must be taken
    // at most once per reader.
    util::Result<json::value> take_value(std::string_view name) {
        auto* member = object_.if_contains(name);
        if (member == nullptr) return missing_field(name);
        return std::move(*member);
    }

    // Only an object is accepted; any other kind fails with an error that names "a map" as the
    // expected kind.
    util::Result<json::object> take_map(std::string_view name) {
        auto* member = object_.if_contains(name);
        if (member == nullptr) return missing_field(name);
        auto* map = member->if_object();
        if (map == nullptr) return invalid_type(*member, "a map");
        return std::move(*map);
    }

    // `optional` is true for StreamClosed, where an absent or null "error" means no failure. With
    // `optional` false, the result is either an error or a present FailureInfo, never an empty
    // optional.
    util::Result<std::optional<FailureInfo>> take_failure(bool optional) const {
        auto const* member = object_.if_contains(schema::kError);
        if (member == nullptr || (optional && member->is_null())) {
            if (optional) return std::optional<FailureInfo>{};
            return missing_field(schema::kError);
        }
        // The parser records duplicates in second-level objects under their top-level member name,
        // so passing kError as the parent checks the members inside "error".
        for (auto name : kFailureMembers) {
            if (detail::is_duplicate(parsed_, schema::kError, name)) return duplicate_field(name);
        }
        auto info = Codec<FailureInfo>::decode(*member);
        if (!info) return info.error();
        return std::optional<FailureInfo>{std::move(*info)};
    }

private:
    detail::ParsedJson& parsed_;
    json::object& object_;
};

// Tag indices follow kTransportTags: 0 is RouteOpened, 1 is RouteClosed, and any other accepted
// tag is an Envelope. Duplicate checks run before any member is read, so a repeated member is
// reported even when another member is also missing.
util::Result<TransportMessage> read_transport(detail::ParsedJson& parsed) {
    auto tag = read_tag(parsed.value, "internally tagged enum TransportMessage", kTransportTags);
    if (!tag) return tag.error();
    MessageReader reader{parsed};
    if (*tag == 0 || *tag == 1) {
        if (auto d = reader.check_duplicates({schema::kAddress}); !d) return d.error();
        auto address = reader.take<util::Uid>(schema::kAddress);
        if (!address) return address.error();
        if (*tag == 0) return TransportMessage{RouteOpened{*address}};
        return TransportMessage{RouteClosed{*address}};
    }
    if (auto d = reader.check_duplicates({schema::kDestination, schema::kOrigin, schema::kPayload});
        !d) {
        return d.error();
    }
    auto destination = reader.take<util::Uid>(schema::kDestination);
    if (!destination) return destination.error();
    auto origin = reader.take<util::Uid>(schema::kOrigin);
    if (!origin) return origin.error();
    auto payload = reader.take_value(schema::kPayload);
    if (!payload) return payload.error();
    // The payload must be a JSON string; its bytes are copied from the json::string into the
    // Envelope's std::string.
    auto* text = payload->if_string();
    if (text == nullptr) return invalid_type(*payload, "a string");
    return TransportMessage{
        Envelope{*destination, *origin, std::string{text->data(), text->size()}}};
}

// Tags map to variants in this order: 0 CallRequest, 1 CallResult, 2 Failure, 3 StreamData, 4
// StreamClosed, 5 StreamNext, and any other accepted tag Cancel. Each case checks for duplicates
// first, then reads its members in a fixed order and returns the first error it meets.
util::Result<RpcMessage> read_rpc(detail::ParsedJson& parsed) {
    auto tag = read_tag(parsed.value, "internally tagged enum RpcMessage", kRpcTags);
    if (!tag) return tag.error();
    MessageReader reader{parsed};
    switch (*tag) {
        case 0: {
            if (auto d = reader.check_duplicates(
                    {schema::kRequestId, schema::kService, schema::kMethod, schema::kArgs});
                !d) {
                return d.error();
            }
            auto id = reader.take<util::Uid>(schema::kRequestId);
            if (!id) return id.error();
            auto service = reader.take<std::string>(schema::kService);
            if (!service) return service.error();
            auto method = reader.take<std::string>(schema::kMethod);
            if (!method) return method.error();
            auto args = reader.take_map(schema::kArgs);
            if (!args) return args.error();
            return RpcMessage{
                CallRequest{*id, std::move(*service), std::move(*method), std::move(*args)}};
        }
        case 1: {
            if (auto d = reader.check_duplicates({schema::kRequestId, schema::kResult}); !d)
                return d.error();
            auto id = reader.take<util::Uid>(schema::kRequestId);
            if (!id) return id.error();
            auto result = reader.take_value(schema::kResult);
            if (!result) return result.error();
            return RpcMessage{CallResult{*id, std::move(*result)}};
        }
        case 2: {
            if (auto d = reader.check_duplicates({schema::kRequestId, schema::kError}); !d)
                return d.error();
            auto id = reader.take<util::Uid>(schema::kRequestId);
            if (!id) return id.error();
            auto error = reader.take_failure(false);
            if (!error) return error.error();
            // take_failure(false) succeeds only with a value, so the double dereference reaches
            // the FailureInfo.
            return RpcMessage{Failure{*id, std::move(**error)}};
        }
        case 3: {
            if (auto d = reader.check_duplicates({schema::kStreamId, schema::kData}); !d)
                return d.error();
            auto id = reader.take<util::Uid>(schema::kStreamId);
            if (!id) return id.error();
            auto data = reader.take_value(schema::kData);
            if (!data) return data.error();
            return RpcMessage{StreamData{*id, std::move(*data)}};
        }
        case 4: {
            if (auto d = reader.check_duplicates({schema::kStreamId, schema::kError}); !d)
                return d.error();
            auto id = reader.take<util::Uid>(schema::kStreamId);
            if (!id) return id.error();
            auto error = reader.take_failure(true);
            if (!error) return error.error();
            return RpcMessage{StreamClosed{*id, std::move(*error)}};
        }
        case 5: {
            if (auto d = reader.check_duplicates({schema::kStreamId, schema::kCount}); !d)
                return d.error();
            auto id = reader.take<util::Uid>(schema::kStreamId);
            if (!id) return id.error();
            auto count = reader.take<std::uint32_t>(schema::kCount);
            if (!count) return count.error();
            return RpcMessage{StreamNext{*id, *count}};
        }
        default: {
            if (auto d = reader.check_duplicates({schema::kRequestId}); !d) return d.error();
            auto id = reader.take<util::Uid>(schema::kRequestId);
            if (!id) return id.error();
            return RpcMessage{Cancel{*id}};
        }
    }
}

}  // namespace

// Handles the common shape of a frame, one object whose member values are all strings, with JSON
// whitespace between the tokens. Strings are unescaped in bulk, the payload straight into its own
// buffer. Gives up on anything else and on anything that would be an error, so that the full
// parser decides with its own error text: a value of another kind, a second member of a name that
// the message may read, a missing member, a bad tag or Uid, anything that `read_plain_string`
// leaves to the parser, any other syntax. Members of other names are read and ignored, as the full
// path does.
std::optional<TransportMessage> detail::decode_transport_message_fast(std::string_view text) {
    // Each enumerator indexes kNames and `values`, and is also the bit number in `seen`; kMembers
    // is the count.
    enum Member : unsigned { kType, kAddress, kDestination, kOrigin, kPayload, kMembers };
    static constexpr std::array<std::string_view, kMembers> kNames = {
        schema::kType, schema::kAddress, schema::kDestination, schema::kOrigin, schema::kPayload};
    char const* p = text.data();
    char const* const end = p + text.size();
    auto const skip_whitespace = [&] {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    };
    // Moves past `c` (and the whitespace after it), or fails.
    auto const expect = [&](char c) {
        if (p == end || *p != c) return false;
        ++p;
        skip_whitespace();
        return true;
    };
    // Members of unknown names are read into `ignored`, which is overwritten each time; only the
    // known ones keep their text.
    std::array<std::string, kMembers> values;
    unsigned seen = 0;
    std::string name;
    std::string ignored;
    skip_whitespace();
    if (!expect('{')) return std::nullopt;
    while (true) {
        if (p == end || *p != '"') return std::nullopt;
        name.clear();
        // read_plain_string returns the position just past the closing quote. It returns null when
        // the string is malformed or needs handling it leaves to the full parser.
        p = wire::read_plain_string(p + 1, end, name);
        if (p == nullptr) return std::nullopt;
        skip_whitespace();
        // A value that is not a string (number, object, array, literal) ends the fast path here.
        if (!expect(':') || p == end || *p != '"') return std::nullopt;
        auto const known = std::find(kNames.begin(), kNames.end(), name) - kNames.begin();
        std::string* value = &ignored;
        if (known < kMembers) {
            unsigned const bit = 1u << known;
            // A second member of a known name hands over to the full parser, which reports it as a
            // duplicate. For example, after "origin" (bit 1<<3 = 8) has been seen, another
            // "origin" stops here.
            if ((seen & bit) != 0) return std::nullopt;
            seen |= bit;
            value = &values[static_cast<std::size_t>(known)];
            // The rest of the text bounds the payload: one allocation, no regrowth.
            if (known == kPayload) value->reserve(static_cast<std::size_t>(end - p));
        } else {
            ignored.clear();
        }
        p = wire::read_plain_string(p + 1, end, *value);
        if (p == nullptr) return std::nullopt;
        skip_whitespace();
        // An empty object fails earlier, because a member name is required after '{'. A trailing
        // comma also fails, because a '"' is then expected before '}'.
        if (p != end && *p == '}') break;
        if (!expect(',')) return std::nullopt;
    }
    // Only whitespace may follow the closing brace; any other trailing text goes to the full
    // parser.
    ++p;
    skip_whitespace();
    if (p != end) return std::nullopt;

    // Yields nothing when the member is absent or is not a valid Uid, so the full path can produce
    // the error text.
    auto const uid = [&](Member m) -> std::optional<util::Uid> {
        if ((seen & (1u << m)) == 0) return std::nullopt;
        auto parsed = util::Uid::parse(values[m]);
        if (!parsed) return std::nullopt;
        return *parsed;
    };
    if ((seen & (1u << kType)) == 0) return std::nullopt;
    std::string_view const type = values[kType];
    // Route messages need only "address"; any destination, origin or payload members are read and
    // then ignored.
    if (type == schema::kOpened || type == schema::kClosed) {
        auto const address = uid(kAddress);
        if (!address) return std::nullopt;
        if (type == schema::kOpened) return TransportMessage{RouteOpened{*address}};
        return TransportMessage{RouteClosed{*address}};
    }
    // An unknown tag, or an envelope without "payload", falls back to the full parser.
    if (type != schema::kEnvelope || (seen & (1u << kPayload)) == 0) return std::nullopt;
    auto const destination = uid(kDestination);
    auto const origin = uid(kOrigin);
    if (!destination || !origin) return std::nullopt;
    return TransportMessage{Envelope{*destination, *origin, std::move(values[kPayload])}};
}

namespace {

// Writers of the compact text. Member names and tags are constants without characters to escape.
void append_uid(std::string& out, util::Uid const& uid) {
    detail::append_json_string(out, uid.view());
}

// Members that hold no value are left out rather than written as null, in kFailureMembers order. A
// FailureInfo with only request_error set gives a one-member object; one with none set gives {}.
void append_failure(std::string& out, FailureInfo const& info) {
    out.push_back('{');
    bool first = true;
    auto member = [&](std::string_view name, std::optional<std::string> const& value) {
        if (!value) return;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(name);
        out.append("\":");
        detail::append_json_string(out, *value);
    };
    member(kFailureMembers[0], info.authentication_error);
    member(kFailureMembers[1], info.security_error);
    member(kFailureMembers[2], info.request_error);
    member(kFailureMembers[3], info.transport_error);
    member(kFailureMembers[4], info.producer_cancelled);
    out.push_back('}');
}

// "args" members in ascending byte order of their names.
void append_sorted_object(std::string& out, json::object const& object) {
    // Sorts pointers to the members rather than copies. Comparing as string_view gives byte order,
    // so the text does not depend on the order in which the map was built.
    std::vector<json::key_value_pair const*> members;
    members.reserve(object.size());
    for (auto const& member : object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) {
        return std::string_view{a->key()} < std::string_view{b->key()};
    });
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        detail::append_json_string(out, members[i]->key());
        out.push_back(':');
        detail::append_json(out, members[i]->value());
    }
    out.push_back('}');
}

// The 128 bytes cover the fixed head and Uids. Only StreamData and CallResult carry an arbitrary
// value to estimate; other messages with long strings may grow the buffer past this.
std::size_t payload_estimate(RpcMessage const& message) {
    std::size_t n = 128;
    if (auto const* data = std::get_if<StreamData>(&message)) {
        n += detail::estimate_json_size(data->data);
    } else if (auto const* result = std::get_if<CallResult>(&message)) {
        n += detail::estimate_json_size(result->result);
    }
    return n;
}

// A visitor over RpcMessage. Each overload writes the head with the type and id, then its own
// members, then closes the object with '}'.
struct RpcWriter {
    std::string& out;

    // `{"type":"<tag>","<id_name>":"<id>"`
    template <std::string_view const& tag, std::string_view const& id_name>
    void head(util::Uid const& id) {
        // kHead and kSecond carry the opening brace, the type member and the id member name; only
        // the id itself is escaped at run time.
        out.append(schema::kHead<tag>);
        out.append(schema::kSecond<id_name>);
        append_uid(out, id);
    }
    void operator()(CallRequest const& m) {
        head<schema::kCall, schema::kRequestId>(m.request_id);
        out.append(schema::kMember<schema::kService>);
        detail::append_json_string(out, m.service);
        out.append(schema::kMember<schema::kMethod>);
        detail::append_json_string(out, m.method);
        out.append(schema::kMember<schema::kArgs>);
        append_sorted_object(out, m.args);
        out.push_back('}');
    }
    void operator()(CallResult const& m) {
        head<schema::kCallResult, schema::kRequestId>(m.request_id);
        out.append(schema::kMember<schema::kResult>);
        detail::append_json(out, m.result);
        out.push_back('}');
    }
    void operator()(Failure const& m) {
        head<schema::kCallFailure, schema::kRequestId>(m.request_id);
        out.append(schema::kMember<schema::kError>);
        append_failure(out, m.error);
        out.push_back('}');
    }
    void operator()(StreamData const& m) {
        head<schema::kStreamData, schema::kStreamId>(m.stream_id);
        out.append(schema::kMember<schema::kData>);
        detail::append_json(out, m.data);
        out.push_back('}');
    }
    void operator()(StreamClosed const& m) {
        head<schema::kStreamClosed, schema::kStreamId>(m.stream_id);
        out.append(schema::kMember<schema::kError>);
        if (m.error) {
            append_failure(out, *m.error);
        } else {
            out.append("null");
        }
        out.push_back('}');
    }
    void operator()(StreamNext const& m) {
        head<schema::kStreamNext, schema::kStreamId>(m.stream_id);
        out.append(schema::kMember<schema::kCount>);
        // A uint32 has at most 10 decimal digits, so 16 bytes always suffice for to_chars.
        char buffer[16];
        auto const r = std::to_chars(buffer, buffer + sizeof buffer, m.count);
        out.append(buffer, r.ptr);
        out.push_back('}');
    }
    void operator()(Cancel const& m) {
        head<schema::kCancelCall, schema::kRequestId>(m.request_id);
        out.push_back('}');
    }
};

// Gives "Some(\"...\")" for a present value and "None" for an absent one, as in the other debug
// texts.
std::string debug_optional(std::optional<std::string> const& value) {
    return value ? "Some(" + detail::debug_quoted(*value) + ")" : "None";
}

// insert works on both std::string and TextBuffer, which lets write_transport_message serve both
// buffer types.
template <class Out>
void append_text(Out& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Templated so that encode_transport_message (std::string) and append_transport_message
// (TextBuffer) write identical text.
template <class Out>
void write_transport_message(Out& out, TransportMessage const& message) {
    if (auto const* envelope = std::get_if<Envelope>(&message)) {
        append_text(out, schema::kHead<schema::kEnvelope>);
        append_text(out, schema::kSecond<schema::kDestination>);
        detail::append_json_string(out, envelope->destination.view());
        append_text(out, schema::kMember<schema::kOrigin>);
        detail::append_json_string(out, envelope->origin.view());
        append_text(out, schema::kMember<schema::kPayload>);
        std::string_view const payload = envelope->payload;
        // The plain span is used only when it is non-empty and lies within the payload; otherwise
        // the whole payload is scanned and escaped.
        if (envelope->plain_begin < envelope->plain_end && envelope->plain_end <= payload.size()) {
            // The same text as escaping the whole payload, since the plain part needs nothing.
            out.push_back('"');
            detail::append_json_string_contents(out, payload.substr(0, envelope->plain_begin));
            append_text(out, payload.substr(envelope->plain_begin,
                                            envelope->plain_end - envelope->plain_begin));
            detail::append_json_string_contents(out, payload.substr(envelope->plain_end));
            out.push_back('"');
        } else {
            detail::append_json_string(out, payload);
        }
        out.push_back('}');
        return;
    }
    if (auto const* opened = std::get_if<RouteOpened>(&message)) {
        append_text(out, schema::kHead<schema::kOpened>);
        append_text(out, schema::kSecond<schema::kAddress>);
        detail::append_json_string(out, opened->address.view());
    } else {
        append_text(out, schema::kHead<schema::kClosed>);
        append_text(out, schema::kSecond<schema::kAddress>);
        detail::append_json_string(out, std::get<RouteClosed>(message).address.view());
    }
    out.push_back('}');
}

}  // namespace

// The 160 bytes cover the envelope's head, two Uids and member names; 96 covers a route message.
// For example, an 800-byte payload gives 800 + 100 + 160 = 1060.
std::size_t transport_text_estimate(TransportMessage const& message) noexcept {
    // A payload grows by an eighth at most unless it is full of characters to escape.
    auto const* envelope = std::get_if<Envelope>(&message);
    return envelope ? envelope->payload.size() + envelope->payload.size() / 8 + 160 : 96;
}

std::string encode_transport_message(TransportMessage const& message) {
    std::string out;
    out.reserve(transport_text_estimate(message));
    write_transport_message(out, message);
    return out;
}

void append_transport_message(TextBuffer& out, TransportMessage const& message) {
    auto const needed = out.size() + transport_text_estimate(message);
    // Growing to at least twice the capacity keeps repeated appends of many messages from
    // reallocating on each one.
    if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
    write_transport_message(out, message);
}

// The fast path produces no error text, so every failure, and every frame it declines, goes
// through the full parser, which supplies the message.
util::Result<TransportMessage> decode_transport_message(std::string_view text) {
    if (auto message = detail::decode_transport_message_fast(text)) return std::move(*message);
    return detail::decode_transport_message_full(text);
}

namespace detail {
// Parses with duplicate tracking, then reads the tagged members; a syntax error carries the
// parser's complaint and byte offset.
util::Result<TransportMessage> decode_transport_message_full(std::string_view text) {
    auto parsed = detail::parse_json(text);
    if (!parsed) return parsed.error();
    return read_transport(*parsed);
}
}  // namespace detail

std::string encode_rpc_message(RpcMessage const& message) {
    std::string out;
    out.reserve(payload_estimate(message));
    std::visit(RpcWriter{out}, message);
    return out;
}

namespace {
// Handles the payload of an upload chunk as clients write it, compact with the members in this
// order and a datum that needs no unescaping (Base64):
//   {"type":"stream_data","streamId":"<id>","data":"<text>"}
// The text is checked and copied into the datum in one pass, with no parser. Gives up on anything
// else, which the full parser then reads, with its own errors.
std::optional<RpcMessage> decode_stream_data_fast(std::string_view payload) {
    // kHead ends where the stream id begins. kData starts at the quote that closes the id and runs
    // through the quote that opens the datum. kTail follows the datum's closing quote.
    constexpr std::string_view kHead = schema::kStreamDataHead;
    constexpr std::string_view kData = schema::kStreamDataDatum;
    constexpr std::string_view kTail = schema::kStreamDataTail;
    if (!payload.starts_with(kHead) || !payload.ends_with(kTail)) return std::nullopt;
    auto rest = payload.substr(kHead.size(), payload.size() - kHead.size() - kTail.size());
    auto const id_end = rest.find('"');
    if (id_end == std::string_view::npos) return std::nullopt;
    auto const id_text = rest.substr(0, id_end);
    rest.remove_prefix(id_end);
    if (!rest.starts_with(kData)) return std::nullopt;
    rest.remove_prefix(kData.size());
    // The id is taken as raw text, so it must be a string that needs no unescaping.
    if (!wire::is_plain_string_text(id_text)) return std::nullopt;
    auto id = util::Uid::parse(id_text);
    if (!id) return std::nullopt;
    json::string data;
    data.reserve(rest.size());
    char const* const end = rest.data() + rest.size();
    // copy_plain_string_text returns the bytes it copied before the first byte it will not copy
    // raw. Any escape or quote in the datum makes the count short and hands over to the parser.
    if (wire::copy_plain_string_text(data.data(), rest.data(), end) != rest.size()) {
        return std::nullopt;
    }
    // The bytes were written into reserved capacity; grow then sets the string's size to cover
    // them.
    data.grow(rest.size());
    return RpcMessage{StreamData{*id, std::move(data)}};
}
}  // namespace

util::Result<RpcMessage> decode_rpc_message(std::string_view payload) {
    // Upload chunks in the exact client form skip the parser; anything else is fully parsed and
    // read, with duplicate checks.
    if (auto message = decode_stream_data_fast(payload)) return std::move(*message);
    auto parsed = detail::parse_json(payload);
    if (!parsed) return parsed.error();
    return read_rpc(*parsed);
}

TransportMessage wrap_envelope(util::Uid const& origin, util::Uid const& destination,
                               RpcMessage message) {
    // Envelope stores the destination first, while this function takes the origin first.
    return Envelope{destination, origin, encode_rpc_message(message)};
}

// `text` must need no JSON escaping, since it is appended raw between quotes. The recorded begin
// and end let write_transport_message copy this span without scanning it when the envelope is
// written.
TransportMessage wrap_plain_stream_data(util::Uid const& origin, util::Uid const& destination,
                                        util::Uid const& stream_id, std::string_view text) {
    // What RpcWriter writes for a string datum, which needs no escaping.
    std::string payload;
    // The 128 bytes cover the head, the stream id, the member name and the tail around the datum.
    payload.reserve(text.size() + 128);
    RpcWriter{payload}.head<schema::kStreamData, schema::kStreamId>(stream_id);
    payload.append(schema::kMember<schema::kData>);
    payload.push_back('"');
    auto const begin = payload.size();
    payload.append(text);
    auto const end = payload.size();
    payload.append(schema::kStreamDataTail);
    return Envelope{destination, origin, std::move(payload), begin, end};
}

std::string debug_string(FailureInfo const& failure) {
    return fmt::format(
        "FailureInfo {{ authentication_error: {}, security_error: {}, request_error: {}, "
        "transport_error: {}, producer_cancelled: {} }}",
        debug_optional(failure.authentication_error), debug_optional(failure.security_error),
        debug_optional(failure.request_error), debug_optional(failure.transport_error),
        debug_optional(failure.producer_cancelled));
}

std::string debug_string(TransportMessage const& message) {
    struct Visitor {
        std::string operator()(RouteOpened const& m) const {
            return fmt::format("RouteOpened {{ address: {} }}", m.address);
        }
        std::string operator()(RouteClosed const& m) const {
            return fmt::format("RouteClosed {{ address: {} }}", m.address);
        }
        std::string operator()(Envelope const& m) const {
            return fmt::format("Envelope {{ destination: {}, origin: {}, payload: {} }}",
                               m.destination, m.origin, detail::debug_quoted(m.payload));
        }
    };
    return std::visit(Visitor{}, message);
}

std::string debug_string(RpcMessage const& message) {
    struct Visitor {
        std::string operator()(CallRequest const& m) const {
            std::string args;
            // Args are shown in the same sorted order as in the encoded text.
            append_sorted_object(args, m.args);
            return fmt::format(
                "CallRequest {{ request_id: {}, service: {}, method: {}, args: {} }}", m.request_id,
                detail::debug_quoted(m.service), detail::debug_quoted(m.method), args);
        }
        std::string operator()(CallResult const& m) const {
            return fmt::format("CallResult {{ request_id: {}, result: {} }}", m.request_id,
                               to_json_text(m.result));
        }
        std::string operator()(Failure const& m) const {
            return fmt::format("Failure {{ request_id: {}, error: {} }}", m.request_id,
                               debug_string(m.error));
        }
        std::string operator()(StreamData const& m) const {
            return fmt::format("StreamData {{ stream_id: {}, data: {} }}", m.stream_id,
                               to_json_text(m.data));
        }
        std::string operator()(StreamClosed const& m) const {
            // The optional error is shown as Some(...) or None, like the optional strings inside
            // FailureInfo.
            return fmt::format("StreamClosed {{ stream_id: {}, error: {} }}", m.stream_id,
                               m.error ? "Some(" + debug_string(*m.error) + ")" : "None");
        }
        std::string operator()(StreamNext const& m) const {
            return fmt::format("StreamNext {{ stream_id: {}, count: {} }}", m.stream_id, m.count);
        }
        std::string operator()(Cancel const& m) const {
            return fmt::format("Cancel {{ request_id: {} }}", m.request_id);
        }
    };
    return std::visit(Visitor{}, message);
}

std::string debug_string(Base64 const& value) {
    std::string const text = base64_encode(value.bytes);
    // Texts longer than 32 characters keep their first and last 16 characters. For example, a
    // 40-character text shows as 16 + "..." + 16.
    if (text.size() <= 32) return "Base64(\"" + text + "\")";
    return "Base64(\"" + text.substr(0, 16) + "..." + text.substr(text.size() - 16) + "\")";
}

}  // namespace rpc
