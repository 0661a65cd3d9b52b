/*
 * Tests the wire Base64 encoders and decoders against each other and against a reference encoding.
 * The encoding test checks the scalar encoder, each SIMD width and the default encoder over many
 * lengths and fills. It also guards the bytes past the output and round-trips the text through the
 * decoder. The decoding tests check the error text for malformed input. They also check, one bad
 * byte at a time, that the default and scalar decoders give identical bytes or identical errors,
 * including after a long valid bulk.
 */
#include "wire/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/base64.hpp"

namespace {

using test_support::reference_base64;

// The bytes that `text` decodes to, or "error: " and the decoder's error.
std::string decode(std::string_view text,
                   wire::Base64Decoded (*decoder)(std::string_view,
                                                  std::uint8_t*) = &wire::base64_decode) {
    // Exactly the room the decoder asks for, so that AddressSanitizer sees a write past it.
    std::vector<std::uint8_t> out(wire::base64_decoded_room(text.size()));
    // The decoder reports either an error text or how many bytes it wrote, and only the first
    // `size` bytes of `out` are then kept.
    auto const decoded = decoder(text, out.data());
    if (!decoded.error.empty()) return "error: " + decoded.error;
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(decoded.size));
}

TEST(Base64, SimdEncodersAgreeWithTheScalarOne) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    // Every length from 0 to 200 covers each remainder modulo three many times, and the larger
    // lengths sit on or just past powers of two.
    for (std::size_t n : {8192u, 65536u, 65537u, 1u << 20}) lengths.push_back(n);
    // A fixed seed makes a failing case reproducible.
    std::mt19937 random{13};
    auto const random_byte = [&] { return static_cast<std::uint8_t>(random()); };
    struct Fill {
        std::string_view name;
        std::function<std::uint8_t()> next;
    };
    Fill const fills[] = {{"random", random_byte},
                          {"zeros", [] { return std::uint8_t{0x00}; }},
                          {"ones", [] { return std::uint8_t{0xFF}; }}};
    // Bytes past the output's end that an encoder must leave alone.
    constexpr std::size_t kGuard = 64;
    for (auto const& fill : fills) {
        for (auto const length : lengths) {
            SCOPED_TRACE(testing::Message() << fill.name << ", length " << length);
            // Exactly `length` bytes on the heap, so that AddressSanitizer sees a read past them.
            std::vector<std::uint8_t> bytes(length);
            std::generate(bytes.begin(), bytes.end(), fill.next);
            std::size_t const size = wire::base64_encoded_size(length);
            std::string scalar(size, '\0');
            wire::base64_encode_scalar(bytes, scalar.data());
            // The reference encoder only checks short inputs, and longer ones rely on the scalar
            // result that was checked against it.
            if (length <= 200) {
                ASSERT_EQ(scalar, reference_base64(bytes));
            }
            auto const encode = [&](wire::Base64Simd widest) {
                // Any byte an encoder writes past `size` shows up as a changed '#' in the guard.
                std::vector<char> out(size + kGuard, '#');
                wire::base64_encode_using(bytes, out.data(), widest);
                EXPECT_EQ(std::string_view(out.data() + size, kGuard), std::string(kGuard, '#'));
                return std::string(out.data(), size);
            };
            // Each SIMD width, and then the default encoder, must match the scalar text byte for
            // byte.
            ASSERT_EQ(encode(wire::Base64Simd::Ssse3), scalar);
            ASSERT_EQ(encode(wire::Base64Simd::Avx2), scalar);
            std::string const fast = wire::base64_encode(bytes);
            ASSERT_EQ(fast, scalar);
            // Decoding the default encoder's text must give back the original bytes.
            ASSERT_EQ(decode(fast), std::string(bytes.begin(), bytes.end()));
        }
    }
}

TEST(Base64, DecoderRejectsMalformedText) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Where a message names a byte, it gives its value and its offset in the text; for example,
    // '!' is byte 33 at offset 3 of "QUJ!".
    Case const cases[] = {
        {"QUJ!", "Invalid byte 33, offset 3."},
        {"QU=D", "Invalid byte 61, offset 2."},
        {"QUJDR", "Encoded text cannot have a 6-bit remainder."},
        {"QUI", "Invalid padding"},
        {"QUJD=", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"QUJDQUJD\n", "Invalid byte 10, offset 8."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode(c.text), "error: " + std::string{c.error});
    }
    // Empty text decodes to nothing without error, and a correctly padded single group decodes to
    // its one byte.
    EXPECT_EQ(decode(""), "");
    EXPECT_EQ(decode("QQ=="), "A");
}

// The decoder's bytes or error text, after checking that the scalar decoder gives the same.
std::string base64_outcome(std::string_view text) {
    auto const result = decode(text);
    // Every outcome, error text included, must be the same from the default decoder and the scalar
    // one.
    EXPECT_EQ(result, decode(text, wire::base64_decode_scalar));
    return result;
}

TEST(Base64, SimdDecoderAgreesWithTheScalarOne) {
    std::mt19937 random{11};
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    for (std::size_t n : {1000u, 4095u, 65535u, 65536u, 65537u, 65538u}) lengths.push_back(n);
    for (auto const length : lengths) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        auto const text = reference_base64(bytes);
        ASSERT_EQ(base64_outcome(text), std::string(bytes.begin(), bytes.end()));
    }

    // One bad byte at a time, in the SIMD bulk, near its end and in the tail; every byte value at
    // a few places, a handful of likely ones everywhere else.
    std::vector<std::uint8_t> bytes(3 * 1000 + 2);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // The 3002 bytes are 1000 whole groups of three, which give 4000 characters, plus two bytes
    // that encode as three characters and one '='.
    std::string const valid = reference_base64(bytes);  // 4004 characters, one '='
    std::vector<std::size_t> const everything = {0, 5, 16, 31, 1000, 3975, 3990, 4001, 4002};
    // The explicit length 20 keeps the embedded '\0' and the bytes after it in the view.
    std::string_view const likely{"!=-_.\n \0\x80\xff@[`{:/+0Aa", 20};
    // The bound skips the final '='. A position listed in `everything` gets all 256 values, and
    // any other position gets only the likely bytes.
    for (std::size_t at = 0; at + 1 < valid.size(); ++at) {
        bool const all = std::find(everything.begin(), everything.end(), at) != everything.end();
        for (int c = 0; c < 256; ++c) {
            if (!all && likely.find(static_cast<char>(c)) == std::string_view::npos) continue;
            std::string text = valid;
            text[at] = static_cast<char>(c);
            SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
            base64_outcome(text);
            // The loop stops at the first mismatch so that one fault does not report thousands of
            // failures.
            if (HasFailure()) return;
        }
    }
    // Two bad bytes: the first one is reported.
    std::string two = valid;
    // The '*' at offset 40 is written second but stands first in the text, so it is the one
    // reported; byte 42 is '*'.
    two[100] = '!';
    two[40] = '*';
    EXPECT_EQ(base64_outcome(two), "error: Invalid byte 42, offset 40.");

    // Length and padding errors after a long valid bulk.
    std::string const bulk = valid.substr(0, 4000);  // whole groups, no padding
    struct Case {
        std::string text;
        std::string expected;
    };
    // Offsets in the expected errors count from the start of the whole text, so the 'R' at index 1
    // of the tail is offset 4001.
    Case const cases[] = {
        {bulk + "QQ==", std::string(bytes.begin(), bytes.begin() + 3000) + "A"},
        {bulk + "Q", "error: Encoded text cannot have a 6-bit remainder."},
        {bulk + "Q=", "error: Encoded text cannot have a 6-bit remainder."},
        {bulk + "QUI", "error: Invalid padding"},
        {bulk + "=", "error: Invalid padding"},
        {bulk + "QQ=", "error: Invalid padding"},
        {bulk + "QQ===", "error: Invalid byte 61, offset 4002."},
        {bulk + "QR==", "error: Invalid last symbol 82, offset 4001."},
        {bulk + "QUJ=", "error: Invalid last symbol 74, offset 4002."},
    };
    for (auto const& c : cases) {
        // Only the last ten characters of the bulk and then the tail go into the trace.
        SCOPED_TRACE(c.text.substr(3990));
        EXPECT_EQ(base64_outcome(c.text), c.expected);
    }
}

}  // namespace
