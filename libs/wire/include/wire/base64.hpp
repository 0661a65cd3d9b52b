#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wire {

/// Length of the standard Base64 text (with padding) of `size` bytes.
[[nodiscard]] constexpr std::size_t base64_encoded_size(std::size_t size) noexcept {
    return (size + 2) / 3 * 4;
}
/// Writes the standard Base64 text of `bytes` to `out`, which has room for
/// `base64_encoded_size(bytes.size())` characters. Takes the widest SIMD instructions this CPU has.
void base64_encode(std::span<std::uint8_t const> bytes, char* out) noexcept;
/// The standard Base64 text of `bytes`.
[[nodiscard]] std::string base64_encode(std::span<std::uint8_t const> bytes);

/// The widest SIMD instructions `base64_encode_using` may take.
enum class Base64Simd { None, Ssse3, Avx2 };
/// `base64_encode` limited to the instructions up to `widest` that this CPU has; the output is the
/// same for every choice. `base64_encode` is `Base64Simd::Avx2`; the narrower ones are the
/// encoders of older CPUs, kept for the tests and benchmarks that compare against them.
void base64_encode_using(std::span<std::uint8_t const> bytes, char* out,
                         Base64Simd widest) noexcept;
/// `base64_encode` without SIMD (the one CPUs without SSSE3 use): the reference that the tests
/// compare the fast encoders against.
inline void base64_encode_scalar(std::span<std::uint8_t const> bytes, char* out) noexcept {
    base64_encode_using(bytes, out, Base64Simd::None);
}

/// Room the decoding of `text_size` characters of Base64 needs: at most this many bytes.
[[nodiscard]] constexpr std::size_t base64_decoded_room(std::size_t text_size) noexcept {
    return text_size / 4 * 3 + 2;
}

/// The outcome of a decoding: the bytes written, or the error's text.
struct Base64Decoded {
    std::size_t size = 0;
    std::string error;  ///< empty on success
};
/// Decodes standard Base64 with "=" padding into `out`, which has room for
/// `base64_decoded_room(text.size())` bytes. Errors name the offending byte and its offset
/// ("Invalid byte 33, offset 4."), a bad length or bad padding.
[[nodiscard]] Base64Decoded base64_decode(std::string_view text, std::uint8_t* out);
/// `base64_decode` without the SIMD bulk decoder (the one CPUs without SSSE3 use): the reference
/// that the tests compare the fast decoder against.
[[nodiscard]] Base64Decoded base64_decode_scalar(std::string_view text, std::uint8_t* out);

}  // namespace wire
