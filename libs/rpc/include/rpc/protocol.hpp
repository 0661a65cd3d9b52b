#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

/// Parses one transport message. Does not look into an envelope's payload. The error carries the
/// reader's text ("missing field `x`", "unknown variant ...", ...).
[[nodiscard]] util::Result<TransportMessage> decode_transport_message(std::string_view text);

/// Compact JSON text of an RPC message ("args" members in ascending byte order).
[[nodiscard]] std::string encode_rpc_message(RpcMessage const& message);

/// Parses the payload of an envelope.
[[nodiscard]] util::Result<RpcMessage> decode_rpc_message(std::string_view payload);

/// Encodes `message` and wraps it in an envelope from `origin` to `destination`. The only way
/// the daemon creates envelopes.
[[nodiscard]] TransportMessage wrap_envelope(util::Uid const& origin, util::Uid const& destination,
                                             RpcMessage message);

/// Debug renderings for log lines: the variant name and its fields in snake case.
[[nodiscard]] std::string debug_string(TransportMessage const& message);
[[nodiscard]] std::string debug_string(RpcMessage const& message);

}  // namespace rpc
