// A WebSocket text frame as the receiver decodes it. The fast path for frames whose members are
// all strings must decode exactly what the full parser decodes, and fail where it fails.
#include "fuzz.hpp"
#include "rpc/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::text_of(data, size);
    auto const decoded = rpc::decode_transport_message(text);
    auto const full = rpc::detail::decode_transport_message_full(text);
    fuzz::check(static_cast<bool>(decoded) == static_cast<bool>(full), "both paths agree");
    if (decoded) {
        fuzz::check(rpc::debug_string(*decoded) == rpc::debug_string(*full), "same message");
        // What the daemon encodes it reads back as the same message.
        auto const again = rpc::decode_transport_message(rpc::encode_transport_message(*decoded));
        fuzz::check(again && rpc::debug_string(*again) == rpc::debug_string(*decoded),
                    "encoding round trip");
    } else {
        fuzz::check(decoded.error().report() == full.error().report(), "same error");
    }
    if (auto fast = rpc::detail::decode_transport_message_fast(text)) {
        fuzz::check(full && rpc::debug_string(*fast) == rpc::debug_string(*full),
                    "the fast path decodes only what the full path decodes the same way");
    }
    return 0;
}
