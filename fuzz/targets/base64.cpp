// Base64 text from a client: the SIMD decoder must agree with the scalar one, and what decodes
// encodes back to the same text.
#include <cstring>
#include <span>

#include "fuzz.hpp"
#include "rpc/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::text_of(data, size);
    auto const decoded = rpc::base64_decode(text);
    auto const scalar = rpc::detail::base64_decode_scalar(text);
    fuzz::check(static_cast<bool>(decoded) == static_cast<bool>(scalar), "decoders agree");
    if (decoded) {
        fuzz::check(*decoded == *scalar, "same bytes");
        fuzz::check(rpc::base64_encode(std::span{*decoded}) == text, "canonical text round trip");
    } else {
        fuzz::check(decoded.error().report() == scalar.error().report(), "same error");
    }
    // Any bytes encode to text that decodes to them.
    auto const encoded = rpc::base64_encode(std::span{data, size});
    auto const back = rpc::base64_decode(encoded);
    fuzz::check(back && back->size() == size && (size == 0 || std::memcmp(back->data(), data, size) == 0),
                "bytes round trip");
    return 0;
}
