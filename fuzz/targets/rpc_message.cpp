// The payload of an envelope. Upload chunks are read without the JSON parser when their datum
// needs no unescaping; whatever is decoded must be what the parser reads.
#include "fuzz.hpp"
#include "json_text.hpp"
#include "rpc/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::text_of(data, size);
    auto const decoded = rpc::decode_rpc_message(text);
    // The daemon's JSON parser (Boost.JSON's, with numbers rounded correctly).
    auto const parsed = rpc::detail::parse_json(text);
    // Whatever decodes is valid JSON.
    fuzz::check(!decoded || parsed, "decoded text parses");
    if (!decoded) return 0;
    if (auto const* chunk = std::get_if<rpc::StreamData>(&*decoded)) {
        auto const* object = parsed->value.if_object();
        fuzz::check(object != nullptr && object->contains("data"), "a chunk has data");
        fuzz::check(chunk->data == object->at("data"), "the datum as the parser reads it");
    }
    auto const again = rpc::decode_rpc_message(rpc::encode_rpc_message(*decoded));
    fuzz::check(again && rpc::debug_string(*again) == rpc::debug_string(*decoded),
                "encoding round trip");
    return 0;
}
