#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The message schema, spelled once: the member names and tags of transport and RPC messages that
// the readers, the writers and the fast paths of both all use.

namespace rpc::schema {

// Members.
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kDestination = "destination";
inline constexpr std::string_view kOrigin = "origin";
inline constexpr std::string_view kPayload = "payload";
inline constexpr std::string_view kRequestId = "requestId";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kMethod = "method";
inline constexpr std::string_view kArgs = "args";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kStreamId = "streamId";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kCount = "count";

// Tags of transport messages, in the order of `TransportMessage`'s readers.
inline constexpr std::string_view kOpened = "opened";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kEnvelope = "envelope";
inline constexpr std::array<std::string_view, 3> kTransportTags = {kOpened, kClosed, kEnvelope};

// Tags of RPC messages, in the order of the alternatives of `RpcMessage`.
inline constexpr std::string_view kCall = "call";
inline constexpr std::string_view kCallResult = "call_result";
inline constexpr std::string_view kCallFailure = "call_failure";
inline constexpr std::string_view kStreamData = "stream_data";
inline constexpr std::string_view kStreamClosed = "stream_closed";
inline constexpr std::string_view kStreamNext = "stream_next";
inline constexpr std::string_view kCancelCall = "cancel_call";
inline constexpr std::array<std::string_view, 7> kRpcTags = {
    kCall, kCallResult, kCallFailure, kStreamData, kStreamClosed, kStreamNext, kCancelCall};

// Members of a failure record.
inline constexpr std::array<std::string_view, 5> kFailureMembers = {
    "authenticationError", "securityError", "requestError", "transportError", "producerCancelled"};

/// The concatenation of `parts`, made at compile time: the fixed pieces of compact text that the
/// writers produce and the fast paths expect.
template <std::string_view const&... parts>
struct Joined {
    static constexpr std::size_t size = (parts.size() + ...);
    static constexpr std::array<char, size> chars = [] {
        std::array<char, size> out{};
        std::size_t at = 0;
        ((parts.copy(out.data() + at, parts.size()), at += parts.size()), ...);
        return out;
    }();
    static constexpr std::string_view view{chars.data(), size};
};

namespace detail {
inline constexpr std::string_view kOpen = "{\"";
inline constexpr std::string_view kNextName = ",\"";
inline constexpr std::string_view kNameToString = "\":\"";
inline constexpr std::string_view kStringToName = "\",\"";
inline constexpr std::string_view kNameToValue = "\":";
inline constexpr std::string_view kStringEnd = "\"}";
}  // namespace detail

/// `{"type":"<tag>","` : the compact start of a message with the tag `tag`, up to its next
/// member's name.
template <std::string_view const& tag>
inline constexpr std::string_view kHead =
    Joined<detail::kOpen, kType, detail::kNameToString, tag, detail::kStringToName>::view;

/// `,"<name>":` : what comes before the value of a member after the first.
template <std::string_view const& name>
inline constexpr std::string_view kMember =
    Joined<detail::kNextName, name, detail::kNameToValue>::view;

/// `"<name>":` : what comes before the value of the second member, after `kHead`.
template <std::string_view const& name>
inline constexpr std::string_view kSecond = Joined<name, detail::kNameToValue>::view;

/// `{"type":"stream_data","streamId":"` : the compact start of a chunk from the client, up to
/// its stream identifier.
inline constexpr std::string_view kStreamDataHead =
    Joined<detail::kOpen, kType, detail::kNameToString, kStreamData, detail::kStringToName,
           kStreamId, detail::kNameToString>::view;
/// `","data":"` : between the stream identifier and the datum of that chunk.
inline constexpr std::string_view kStreamDataDatum =
    Joined<detail::kStringToName, kData, detail::kNameToString>::view;
/// `"}` : after the datum.
inline constexpr std::string_view kStreamDataTail = detail::kStringEnd;

}  // namespace rpc::schema
