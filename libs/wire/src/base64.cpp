#include "wire/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "wire/cpu.hpp"

namespace wire {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two Base64 characters for every 12-bit value, first character in the low byte.
constexpr auto kPairs = [] {
    std::array<std::uint16_t, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                              static_cast<unsigned char>(kAlphabet[i & 63]) << 8);
    }
    return table;
}();

constexpr std::uint8_t kInvalid = 0xFF;
constexpr auto kDecode = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}();

}  // namespace

namespace {

#if defined(__x86_64__)
// The tables of the SIMD Base64 encoders. `kEncodeSpread` copies each group of three bytes into a
// 32-bit lane (bytes 1, 0, 2, 1 of the group); `kEncodeOffsets`, indexed by a 6-bit value's range,
// holds what turns the value into its character.
alignas(16) constexpr std::int8_t kEncodeSpread[16] = {1, 0, 2, 1, 4,  3, 5,  4,
                                                       7, 6, 8, 7, 10, 9, 11, 10};
alignas(16) constexpr std::int8_t kEncodeOffsets[16] = {
    'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A',      0,        0};

// Twelve input bytes make sixteen characters: the bytes are spread so that every 32-bit lane
// holds one group of three, the four 6-bit indices are moved into bytes by two multiplications,
// and a small table adds the offset of each index's range of the alphabet.
__attribute__((target("ssse3"))) std::size_t base64_encode_ssse3(std::uint8_t const* in,
                                                                 std::size_t n, char* out) {
    __m128i const spread = _mm_load_si128(reinterpret_cast<__m128i const*>(kEncodeSpread));
    __m128i const offsets = _mm_load_si128(reinterpret_cast<__m128i const*>(kEncodeOffsets));
    std::size_t done = 0;
    // Each load reads sixteen bytes and uses twelve.
    while (done + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + done));
        v = _mm_shuffle_epi8(v, spread);
        __m128i const high = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)),
                                             _mm_set1_epi32(0x04000040));
        __m128i const low = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)),
                                            _mm_set1_epi32(0x01000010));
        __m128i const indices = _mm_or_si128(high, low);
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        __m128i const upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        __m128i const chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
        done += 12;
        out += 16;
    }
    return done;
}

// The same with twenty-four input bytes a round. The shuffle works on each 128-bit half alone, so
// each half is loaded with the twelve bytes it encodes (and four it ignores): bytes 0..15 into the
// low half, bytes 12..27 into the high one. Stops while fewer than twenty-eight bytes remain, so
// no load reads past the input; every store writes exactly the thirty-two characters of the
// twenty-four bytes it encodes. Returns the bytes done, a multiple of twenty-four.
__attribute__((target("avx2"))) std::size_t base64_encode_avx2(std::uint8_t const* in,
                                                               std::size_t n, char* out) {
    __m256i const spread = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<__m128i const*>(kEncodeSpread)));
    __m256i const offsets = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<__m128i const*>(kEncodeOffsets)));
    std::size_t done = 0;
    while (done + 28 <= n) {
        __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + done))),
            _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + done + 12)), 1);
        v = _mm256_shuffle_epi8(v, spread);
        __m256i const high = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                                _mm256_set1_epi32(0x04000040));
        __m256i const low = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                               _mm256_set1_epi32(0x01000010));
        __m256i const indices = _mm256_or_si256(high, low);
        __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        __m256i const upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        __m256i const chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
        done += 24;
        out += 32;
    }
    return done;
}

// The tables of the SIMD Base64 decoders. A character is valid when the bit sets given by its
// low and its high nibble are disjoint (every byte >= 0x80 and below 0x20 has bit 0x10 in both);
// the offset that turns it into its 6-bit value is indexed by its high nibble, '/' moved to slot
// 1 of its own. `kDecodePack` takes the three bytes of each 32-bit group, high byte first.
alignas(16) constexpr std::int8_t kDecodeLo[16] = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                   0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
alignas(16) constexpr std::int8_t kDecodeHi[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                   0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
alignas(16) constexpr std::int8_t kDecodeRoll[16] = {0, 16, 19, 4, -65, -65, -71, -71,
                                                     0, 0,  0,  0, 0,   0,   0,   0};
alignas(16) constexpr std::int8_t kDecodePack[16] = {2, 1,  0,  6,  5,  4,  10, 9,
                                                     8, 14, 13, 12, -1, -1, -1, -1};

// Sixteen characters make twelve bytes: each character is checked and turned into its 6-bit
// value with the tables above, and two multiply-adds pack four values (aaaaaa bbbbbb cccccc
// dddddd) into three bytes. Stops before the first block that holds an invalid byte (the scalar
// code then finds and reports it) and before a block that is not followed by eight more
// characters, so that every sixteen-byte store stays inside the output of n / 4 groups plus two
// bytes of slack. Returns the characters done, a multiple of sixteen.
__attribute__((target("ssse3"))) std::size_t base64_decode_ssse3(unsigned char const* in,
                                                                 std::size_t n, std::uint8_t* out) {
    __m128i const lut_lo = _mm_load_si128(reinterpret_cast<__m128i const*>(kDecodeLo));
    __m128i const lut_hi = _mm_load_si128(reinterpret_cast<__m128i const*>(kDecodeHi));
    __m128i const lut_roll = _mm_load_si128(reinterpret_cast<__m128i const*>(kDecodeRoll));
    __m128i const pack = _mm_load_si128(reinterpret_cast<__m128i const*>(kDecodePack));
    __m128i const nibble = _mm_set1_epi8(0x0F);
    __m128i const slash = _mm_set1_epi8('/');
    std::size_t done = 0;
    while (done + 24 <= n) {
        __m128i const chars = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + done));
        __m128i const hi_nibbles = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
        __m128i const lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(chars, nibble));
        __m128i const hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
        __m128i const good = _mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128());
        if (_mm_movemask_epi8(good) != 0xFFFF) break;
        __m128i const roll =
            _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(chars, slash), hi_nibbles));
        __m128i const values = _mm_add_epi8(chars, roll);
        __m128i const pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        __m128i const groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups, pack));
        done += 16;
        out += 12;
    }
    return done;
}

// The same with thirty-two characters a round (the shuffles work on each half alone, so the
// tables are doubled and the two halves' twelve bytes are joined by a lane permutation). Stops
// before a block not followed by sixteen more characters. Returns a multiple of thirty-two.
__attribute__((target("avx2"))) std::size_t base64_decode_avx2(unsigned char const* in,
                                                               std::size_t n, std::uint8_t* out) {
    // (A lambda would not inherit the target.)
    __m256i const lut_lo =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const*>(kDecodeLo)));
    __m256i const lut_hi =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const*>(kDecodeHi)));
    __m256i const lut_roll =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const*>(kDecodeRoll)));
    __m256i const pack =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const*>(kDecodePack)));
    __m256i const join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    __m256i const nibble = _mm256_set1_epi8(0x0F);
    __m256i const slash = _mm256_set1_epi8('/');
    std::size_t done = 0;
    while (done + 48 <= n) {
        __m256i const chars = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + done));
        __m256i const hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
        __m256i const lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(chars, nibble));
        __m256i const hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        if (!_mm256_testz_si256(lo, hi)) break;
        __m256i const roll = _mm256_shuffle_epi8(
            lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(chars, slash), hi_nibbles));
        __m256i const values = _mm256_add_epi8(chars, roll);
        __m256i const pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        __m256i const groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        __m256i const bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
        done += 32;
        out += 24;
    }
    return done;
}

#endif

}  // namespace

void base64_encode_using(std::span<std::uint8_t const> bytes, char* out,
                         Base64Simd widest) noexcept {
    std::uint8_t const* in = bytes.data();
    std::size_t n = bytes.size();
#if defined(__x86_64__)
    if (widest != Base64Simd::None && has_ssse3()) {
        std::size_t done =
            widest == Base64Simd::Avx2 && has_avx2() ? base64_encode_avx2(in, n, out) : 0;
        done += base64_encode_ssse3(in + done, n - done, out + done / 3 * 4);
        in += done;
        n -= done;
        out += done / 3 * 4;
    }
#else
    (void)widest;
#endif
    // Six input bytes make eight characters; an eight-byte load keeps two bytes of slack.
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
        word = __builtin_bswap64(word);
        std::uint64_t const chars = std::uint64_t{kPairs[(word >> 52) & 0xFFF]} |
                                    std::uint64_t{kPairs[(word >> 40) & 0xFFF]} << 16 |
                                    std::uint64_t{kPairs[(word >> 28) & 0xFFF]} << 32 |
                                    std::uint64_t{kPairs[(word >> 16) & 0xFFF]} << 48;
        std::memcpy(out, &chars, 8);
        in += 6;
        n -= 6;
        out += 8;
    }
    while (n >= 3) {
        std::uint32_t const group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        std::memcpy(out, &kPairs[group >> 12], 2);
        std::memcpy(out + 2, &kPairs[group & 0xFFF], 2);
        in += 3;
        n -= 3;
        out += 4;
    }
    if (n == 1) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[(in[0] & 3) << 4];
        out[2] = '=';
        out[3] = '=';
    } else if (n == 2) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[(in[0] & 3) << 4 | in[1] >> 4];
        out[2] = kAlphabet[(in[1] & 15) << 2];
        out[3] = '=';
    }
}

void base64_encode(std::span<std::uint8_t const> bytes, char* out) noexcept {
    base64_encode_using(bytes, out, Base64Simd::Avx2);
}

std::string base64_encode(std::span<std::uint8_t const> bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode(bytes, out.data());
    return out;
}

namespace {

// Decodes `text` into `out`; when `simd`, the bulk of the full groups goes through the SIMD decoder
// first.
Base64Decoded decode_base64(std::string_view text, std::uint8_t* out, bool simd) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string_view const body = text.substr(0, text.size() - padding);
    auto const* in = reinterpret_cast<unsigned char const*>(body.data());
    std::size_t const full = body.size() / 4;
    std::uint8_t* dst = out;
    auto bad_byte = [&](std::size_t offset) {
        return Base64Decoded{0, "Invalid byte " +
                                    std::to_string(static_cast<unsigned>(in[offset])) +
                                    ", offset " + std::to_string(offset) + "."};
    };
    std::size_t first = 0;  // first group for the scalar loop
#if defined(__x86_64__)
    if (simd && has_ssse3()) {
        std::size_t done = has_avx2() ? base64_decode_avx2(in, full * 4, dst) : 0;
        done += base64_decode_ssse3(in + done, full * 4 - done, dst + done / 4 * 3);
        first = done / 4;
        dst += first * 3;
    }
#else
    (void)simd;
#endif
    for (std::size_t g = first; g < full; ++g) {
        unsigned char const* p = in + 4 * g;
        std::uint8_t const a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]],
                           d = kDecode[p[3]];
        if (((a | b | c | d) & 0xC0) != 0) {
            for (std::size_t i = 0; i < 4; ++i) {
                if (kDecode[p[i]] == kInvalid) return bad_byte(4 * g + i);
            }
        }
        std::uint32_t const v =
            std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
        dst += 3;
    }
    std::size_t const rest = body.size() % 4;
    std::size_t const base = full * 4;
    for (std::size_t i = base; i < body.size(); ++i) {
        if (kDecode[in[i]] == kInvalid) return bad_byte(i);
    }
    if (rest == 1) return {0, "Encoded text cannot have a 6-bit remainder."};
    if ((rest == 0 && padding != 0) || (rest != 0 && rest + padding != 4)) {
        return {0, "Invalid padding"};
    }
    if (rest >= 2) {
        std::uint8_t const a = kDecode[in[base]], b = kDecode[in[base + 1]];
        std::uint8_t const c = rest == 3 ? kDecode[in[base + 2]] : 0;
        std::size_t const last = base + rest - 1;
        std::uint8_t const last_value = kDecode[in[last]];
        if ((rest == 2 && (last_value & 15) != 0) || (rest == 3 && (last_value & 3) != 0)) {
            return {0, "Invalid last symbol " + std::to_string(static_cast<unsigned>(in[last])) +
                           ", offset " + std::to_string(last) + "."};
        }
        *dst++ = static_cast<std::uint8_t>(a << 2 | b >> 4);
        if (rest == 3) *dst++ = static_cast<std::uint8_t>((b & 15) << 4 | c >> 2);
    }
    return {static_cast<std::size_t>(dst - out), {}};
}

}  // namespace

Base64Decoded base64_decode(std::string_view text, std::uint8_t* out) {
    return decode_base64(text, out, true);
}

Base64Decoded base64_decode_scalar(std::string_view text, std::uint8_t* out) {
    return decode_base64(text, out, false);
}

}  // namespace wire
