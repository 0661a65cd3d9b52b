#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/uid.hpp"

namespace rpc {

/// Why a call or a stream failed. Every member is optional and written only when present, in
/// this order. Failures the daemon reports itself fill only `request_error`.
struct FailureInfo {
    std::optional<std::string> authentication_error;  // "authenticationError"
    std::optional<std::string> security_error;        // "securityError"
    std::optional<std::string> request_error;         // "requestError"
    std::optional<std::string> transport_error;       // "transportError"
    std::optional<std::string> producer_cancelled;    // "producerCancelled"

    /// A failure holding only "requestError" = `text`.
    [[nodiscard]] static FailureInfo request(std::string text) {
        FailureInfo f;
        f.request_error = std::move(text);
        return f;
    }
    friend bool operator==(FailureInfo const&, FailureInfo const&) = default;
};

/// The value of a method that returns nothing; written as the empty object.
struct Unit {
    friend bool operator==(Unit const&, Unit const&) = default;
};

/// An allocator that leaves the elements a container adds without a value uninitialised: a byte
/// buffer sized for a decoder or a read is filled right away, so zeroing it first is wasted work.
template <class T>
class UninitializedAllocator : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(UninitializedAllocator<U> const&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

/// Bytes of a stream chunk or another binary value. Resizing does not zero the new bytes.
using Bytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

/// A byte sequence, written as a standard Base64 string with "=" padding.
struct Base64 {
    Bytes bytes;

    Base64() = default;
    explicit Base64(Bytes b) : bytes(std::move(b)) {}
    explicit Base64(std::span<std::uint8_t const> b) : bytes(b.begin(), b.end()) {}
    /// The bytes of `text`, unchanged.
    [[nodiscard]] static Base64 from_text(std::string_view text) {
        return Base64{Bytes(text.begin(), text.end())};
    }
    friend bool operator==(Base64 const&, Base64 const&) = default;
};

/// The outcome of an operation that travels as data: "success" with a value or "failure" with the
/// service's error record. Only ever encoded.
template <class T, class E>
class RpcResult {
public:
    [[nodiscard]] static RpcResult success(T value) {
        return RpcResult{std::variant<T, E>{std::in_place_index<0>, std::move(value)}};
    }
    [[nodiscard]] static RpcResult failure(E error) {
        return RpcResult{std::variant<T, E>{std::in_place_index<1>, std::move(error)}};
    }
    [[nodiscard]] bool is_success() const noexcept { return outcome_.index() == 0; }
    /// The value of a success. Precondition: `is_success()`.
    [[nodiscard]] T const& value() const { return std::get<0>(outcome_); }
    [[nodiscard]] T& value() { return std::get<0>(outcome_); }
    /// The error of a failure. Precondition: `!is_success()`.
    [[nodiscard]] E const& error() const { return std::get<1>(outcome_); }
    [[nodiscard]] E& error() { return std::get<1>(outcome_); }

private:
    explicit RpcResult(std::variant<T, E> outcome) : outcome_(std::move(outcome)) {}
    std::variant<T, E> outcome_;
};

// Routing layer: one per WebSocket text frame, tagged by "type".
struct RouteOpened {  // "opened"
    util::Uid address;
};
struct RouteClosed {  // "closed"
    util::Uid address;
};
struct Envelope {  // "envelope"
    util::Uid destination;
    util::Uid origin;
    std::string payload;  // compact JSON text of one RpcMessage
    /// A part of the payload with no character that JSON escapes (the text of a Base64 datum):
    /// the envelope's text takes it as it is, without looking through it.
    std::size_t plain_begin = 0;
    std::size_t plain_end = 0;
};
using TransportMessage = std::variant<RouteOpened, RouteClosed, Envelope>;

// RPC layer: the payload of an envelope, tagged by "type".
struct CallRequest {  // "call"
    util::Uid request_id;
    std::string service;
    std::string method;
    boost::json::object args;
};
struct CallResult {  // "call_result"
    util::Uid request_id;
    boost::json::value result;
};
struct Failure {  // "call_failure"
    util::Uid request_id;
    FailureInfo error;
};
struct StreamData {  // "stream_data"
    util::Uid stream_id;
    boost::json::value data;
};
struct StreamClosed {  // "stream_closed"; "error" is always written, null without failure
    util::Uid stream_id;
    std::optional<FailureInfo> error;
};
struct StreamNext {  // "stream_next"
    util::Uid stream_id;
    std::uint32_t count = 0;
};
struct Cancel {  // "cancel_call"
    util::Uid request_id;
};
using RpcMessage =
    std::variant<CallRequest, CallResult, Failure, StreamData, StreamClosed, StreamNext, Cancel>;

/// Compact JSON text of a transport message, members in wire order, "type" first. Cannot fail.
[[nodiscard]] std::string encode_transport_message(TransportMessage const& message);

/// Text that grows without zeroing the bytes it adds: frames are written into it in one pass.
using TextBuffer = std::vector<char, UninitializedAllocator<char>>;

/// Appends the text `encode_transport_message` gives to `out`.
void append_transport_message(TextBuffer& out, TransportMessage const& message);

/// Room that the text of `message` takes unless its payload is full of characters to escape.
[[nodiscard]] std::size_t transport_text_estimate(TransportMessage const& message) noexcept;

/// Parses one transport message. Does not look into an envelope's payload. The error carries the
/// reader's text ("missing field `x`", "unknown variant ...", ...).
[[nodiscard]] util::Result<TransportMessage> decode_transport_message(std::string_view text);

namespace detail {
/// `decode_transport_message` without its fast path for frames whose members are all strings: the
/// full JSON parser and reader, the reference that the tests compare the fast path against.
[[nodiscard]] util::Result<TransportMessage> decode_transport_message_full(std::string_view text);
/// The fast path alone: the message for frames that it handles (all of them decode to the same
/// message on the full path), nothing for any other text, valid or not.
[[nodiscard]] std::optional<TransportMessage> decode_transport_message_fast(std::string_view text);
}  // namespace detail

/// Compact JSON text of an RPC message ("args" members in ascending byte order).
[[nodiscard]] std::string encode_rpc_message(RpcMessage const& message);

/// Parses the payload of an envelope.
[[nodiscard]] util::Result<RpcMessage> decode_rpc_message(std::string_view payload);

/// Encodes `message` and wraps it in an envelope from `origin` to `destination`. The only way
/// the daemon creates envelopes.
[[nodiscard]] TransportMessage wrap_envelope(util::Uid const& origin, util::Uid const& destination,
                                             RpcMessage message);

/// The same for a "stream_data" message whose datum is the string `text`, which holds no
/// character that JSON escapes (Base64 text): the text is copied into the payload once and never
/// looked through, here or when the envelope is written.
[[nodiscard]] TransportMessage wrap_plain_stream_data(util::Uid const& origin,
                                                      util::Uid const& destination,
                                                      util::Uid const& stream_id,
                                                      std::string_view text);

/// Debug renderings for log lines: the variant name and its fields in snake case, such as
/// `Envelope { destination: d, origin: o, payload: "..." }`.
[[nodiscard]] std::string debug_string(TransportMessage const& message);
[[nodiscard]] std::string debug_string(RpcMessage const& message);
[[nodiscard]] std::string debug_string(FailureInfo const& failure);
/// `Base64("<text>")`, the encoded text shortened to its first 16 characters, "..." and its last
/// 16 characters when it is longer than 32.
[[nodiscard]] std::string debug_string(Base64 const& value);

}  // namespace rpc
