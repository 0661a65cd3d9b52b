#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

/// Standard Base64 of `bytes`, written the plain way: the reference that the tests hold the fast
/// encoders and decoders against.
inline std::string reference_base64(std::vector<std::uint8_t> const& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (bytes.size() - i == 1) {
        std::uint32_t const v = bytes[i] << 16;
        out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        std::uint32_t const v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
    }
    return out;
}

}  // namespace test_support
