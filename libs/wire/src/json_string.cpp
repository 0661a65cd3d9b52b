#include "wire/json_string.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "wire/cpu.hpp"

namespace wire {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes of `word` is '"', '\\' or below 0x20.
inline std::uint64_t needs_escape(std::uint64_t word) noexcept {
    auto const has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    std::uint64_t const control = (word - kOnes * 0x20) & ~word & kHighs;
    return control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
}

inline bool is_special(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Which bytes end a plain run: those that JSON output must escape ('"', '\\', control
// characters), or those that JSON input cannot take as they are (the same and bytes >= 0x80).
enum class RunEnd { Escape, Stop };

#if defined(__x86_64__)
// The length of the plain run at the start of [src, src + size), over whole rounds of 32 bytes,
// for long runs such as Base64 text: where the run ends, or the start of the last incomplete round
// of 32 bytes. With `kCopy` the bytes also go to `dst` in the same pass (`dst` has room for all of
// them; bytes past the run may have been written too).
template <RunEnd kEnd, bool kCopy>
__attribute__((target("avx2"))) std::size_t plain_run_avx2(char* dst, char const* src,
                                                           std::size_t size) noexcept {
    __m256i const quote = _mm256_set1_epi8('"');
    __m256i const backslash = _mm256_set1_epi8('\\');
    __m256i const control = _mm256_set1_epi8(0x1F);
    __m256i const space = _mm256_set1_epi8(0x20);
    std::size_t done = 0;
    for (; done + 32 <= size; done += 32) {
        __m256i const chunk = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + done));
        if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done), chunk);
        // As signed bytes, control characters and bytes >= 0x80 are exactly those below 0x20.
        __m256i const low = kEnd == RunEnd::Escape
                                ? _mm256_cmpeq_epi8(_mm256_max_epu8(chunk, control), control)
                                : _mm256_cmpgt_epi8(space, chunk);
        __m256i const end = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(chunk, quote), _mm256_cmpeq_epi8(chunk, backslash)),
            low);
        auto const mask = static_cast<unsigned>(_mm256_movemask_epi8(end));
        if (mask != 0) return done + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return done;
}

#endif

// Position of the first byte at or after `from` that needs escaping, or `text.size()`.
std::size_t find_escape(std::string_view text, std::size_t from) noexcept {
    char const* const data = text.data();
    std::size_t const size = text.size();
    std::size_t i = from;
#if defined(__x86_64__)
    if (size - i >= 128 && has_avx2()) {
        i += plain_run_avx2<RunEnd::Escape, false>(nullptr, data + i, size - i);
        if (i + 32 <= size) return i;  // stopped at a special byte
    }
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte is special when it is '"', '\\' or at most 0x1F.
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const control = _mm_set1_epi8(0x1F);
    while (i + 16 <= size) {
        __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i));
        __m128i const special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control));
        int const mask = _mm_movemask_epi8(special);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        if (needs_escape(word) != 0) break;
        i += 8;
    }
    while (i < size && !is_special(static_cast<unsigned char>(data[i]))) ++i;
    return i;
}

// Position of the first '"', '\\', control character or byte >= 0x80 in [p, end), or `end`.
char const* find_stop(char const* p, char const* end) noexcept {
#if defined(__x86_64__)
    if (end - p >= 128 && has_avx2()) {
        p += plain_run_avx2<RunEnd::Stop, false>(nullptr, p, static_cast<std::size_t>(end - p));
        if (end - p >= 32) return p;  // stopped at a stop byte
    }
#endif
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const space = _mm_set1_epi8(0x20);
    // As signed bytes, control characters and bytes >= 0x80 are exactly those below 0x20.
    auto const stops = [&](char const* at) {
        __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(at));
        return _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            _mm_cmplt_epi8(chunk, space));
    };
    // Thirty-two bytes a round while the stops are far apart (Base64 in a payload).
    while (end - p >= 32) {
        __m128i const a = stops(p);
        __m128i const b = stops(p + 16);
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) {
            unsigned const mask = static_cast<unsigned>(_mm_movemask_epi8(a)) |
                                  static_cast<unsigned>(_mm_movemask_epi8(b)) << 16;
            return p + __builtin_ctz(mask);
        }
        p += 32;
    }
    if (end - p >= 16) {
        int const mask = _mm_movemask_epi8(stops(p));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p != end) {
        auto const c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p;
    }
    return p;
}

// The value of four hexadecimal digits at `p`, or -1.
int read_hex4(char const* p, char const* end) noexcept {
    if (end - p < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        char const c = p[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Reads the digits of a `\u` escape at `p` (a surrogate pair as one code point) and appends the
// code point as UTF-8. nullptr for bad digits and lone surrogates.
char const* read_unicode_escape(char const* p, char const* end, std::string& out) {
    int const unit = read_hex4(p, end);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
    p += 4;
    auto code = static_cast<std::uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
        int const low = read_hex4(p + 2, end);
        if (low < 0xDC00 || low > 0xDFFF) return nullptr;
        p += 6;
        code = 0x10000 + ((code - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
    }
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        char const seq[] = {static_cast<char>(0xC0 | code >> 6),
                            static_cast<char>(0x80 | (code & 0x3F))};
        out.append(seq, sizeof seq);
    } else if (code < 0x10000) {
        char const seq[] = {static_cast<char>(0xE0 | code >> 12),
                            static_cast<char>(0x80 | (code >> 6 & 0x3F)),
                            static_cast<char>(0x80 | (code & 0x3F))};
        out.append(seq, sizeof seq);
    } else {
        char const seq[] = {
            static_cast<char>(0xF0 | code >> 18), static_cast<char>(0x80 | (code >> 12 & 0x3F)),
            static_cast<char>(0x80 | (code >> 6 & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
        out.append(seq, sizeof seq);
    }
    return p;
}

// Writes the escape sequence of `c` (a byte that needs one) at `out`, which has room for six
// bytes, and returns its length.
std::size_t write_escape(char* out, unsigned char c) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    char short_form = 0;
    switch (c) {
        case '"':
            short_form = '"';
            break;
        case '\\':
            short_form = '\\';
            break;
        case '\b':
            short_form = 'b';
            break;
        case '\f':
            short_form = 'f';
            break;
        case '\n':
            short_form = 'n';
            break;
        case '\r':
            short_form = 'r';
            break;
        case '\t':
            short_form = 't';
            break;
        default: {
            char const seq[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            std::memcpy(out, seq, sizeof seq);
            return sizeof seq;
        }
    }
    out[0] = '\\';
    out[1] = short_form;
    return 2;
}

// Copies bytes from [src, end) to `dst` up to the first one that ends a plain run of kind `kEnd`
// and returns how many it copied: the scan and the copy in one pass. `dst` has room for all of
// [src, end); bytes past the returned count may have been written too.
template <RunEnd kEnd>
std::size_t copy_run(char* dst, char const* src, char const* end) noexcept {
    std::size_t copied = 0;
#if defined(__x86_64__)
    if (end - src >= 64 && has_avx2()) {
        copied = plain_run_avx2<kEnd, true>(dst, src, static_cast<std::size_t>(end - src));
        if (src + copied + 32 <= end) return copied;  // stopped at the end of the run
    }
#endif
    char const* const from = src + copied;
    auto const size = static_cast<std::size_t>(end - from);
    std::size_t const run = kEnd == RunEnd::Escape
                                ? find_escape({from, size}, 0)
                                : static_cast<std::size_t>(find_stop(from, end) - from);
    std::memcpy(dst + copied, from, run);
    return copied + run;
}

}  // namespace

std::size_t find_json_escape(std::string_view text, std::size_t from) noexcept {
    return find_escape(text, from);
}

std::size_t copy_json_unescaped(char* dst, char const* src, char const* end) noexcept {
    return copy_run<RunEnd::Escape>(dst, src, end);
}

std::size_t write_json_escape(char* out, unsigned char c) noexcept { return write_escape(out, c); }

char const* find_string_stop(char const* p, char const* end) noexcept { return find_stop(p, end); }

std::size_t copy_plain_string_text(char* dst, char const* src, char const* end) noexcept {
    return copy_run<RunEnd::Stop>(dst, src, end);
}

bool is_plain_string_text(std::string_view text) noexcept {
    char const* const end = text.data() + text.size();
    return find_stop(text.data(), end) == end;
}

char const* read_plain_string(char const* p, char const* end, std::string& out) {
    while (true) {
        char const* const stop = find_stop(p, end);
        out.append(p, static_cast<std::size_t>(stop - p));
        if (stop == end) return nullptr;
        if (*stop == '"') return stop + 1;
        if (*stop != '\\' || stop + 1 == end) return nullptr;
        p = stop + 2;
        switch (stop[1]) {
            case '"':
            case '\\':
            case '/':
                out.push_back(stop[1]);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                p = read_unicode_escape(p, end, out);
                if (p == nullptr) return nullptr;
                break;
            default:
                return nullptr;
        }
    }
}

}  // namespace wire
