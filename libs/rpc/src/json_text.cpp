#include "json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>
#include <unordered_set>

#include "wire/cpu.hpp"

namespace json = boost::json;

namespace rpc::detail {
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

using wire::has_avx2;
#endif

// Position of the first byte at or after `from` that needs escaping, or `text.size()`.
std::size_t find_special(std::string_view text, std::size_t from) noexcept {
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
char const* find_string_stop(char const* p, char const* end) noexcept {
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

void append_escape(std::string& out, unsigned char c) {
    char seq[6];
    out.append(seq, write_escape(seq, c));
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
                                ? find_special({from, size}, 0)
                                : static_cast<std::size_t>(find_string_stop(from, end) - from);
    std::memcpy(dst + copied, from, run);
    return copied + run;
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Shortest round-trip form; integral values keep a ".0" and exponents carry no '+' or leading
// zeros, so that 1.0 reads back as a floating-point number.
void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    auto text = fmt::format("{}", value);
    auto const e = text.find_first_of("eE");
    if (e == std::string::npos) {
        if (text.find('.') == std::string::npos) text.append(".0");
        out.append(text);
        return;
    }
    std::string mantissa = text.substr(0, e);
    std::string_view exponent{text};
    exponent.remove_prefix(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        negative = exponent.front() == '-';
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.append(mantissa);
    out.push_back('e');
    if (negative) out.push_back('-');
    out.append(exponent);
}

std::size_t estimate(json::value const& value, int depth) noexcept {
    switch (value.kind()) {
        case json::kind::string:
            return value.get_string().size() + value.get_string().size() / 8 + 2;
        case json::kind::object: {
            if (depth > 3) return 64 * value.get_object().size() + 2;
            std::size_t n = 2;
            for (auto const& member : value.get_object()) {
                n += member.key().size() + 4 + estimate(member.value(), depth + 1);
            }
            return n;
        }
        case json::kind::array: {
            if (depth > 3) return 16 * value.get_array().size() + 2;
            std::size_t n = 2;
            for (auto const& element : value.get_array()) n += estimate(element, depth + 1) + 1;
            return n;
        }
        default:
            return 24;
    }
}

// Member names of one object. The few names of an ordinary message are compared one by one; past
// kFewKeys they go into a hash set, so that an object of many members is checked in linear time.
class KeySet {
public:
    // Adds `key`; false when it was there already.
    bool insert(std::string const& key) {
        if (many_.empty()) {
            if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
            if (few_.size() < kFewKeys) {
                few_.push_back(key);
                return true;
            }
            many_.reserve(2 * kFewKeys);
            many_.insert(few_.begin(), few_.end());
        }
        return many_.insert(key).second;
    }
    void clear() {
        few_.clear();
        many_.clear();
    }

private:
    static constexpr std::size_t kFewKeys = 16;
    std::vector<std::string> few_;
    std::unordered_set<std::string> many_;
};

// The parser's handler: builds the value like Boost.JSON's own parser does, and watches the member
// names of the first two object levels for duplicates.
struct TrackingHandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack st;
    // Open containers, innermost last: true for an object.
    std::vector<bool> open;
    std::string key;     // the member name being read
    std::string number;  // the text of the number being read, when it comes in parts
    // Member names seen so far in the top-level object and in the current second-level object.
    KeySet top_keys;
    KeySet inner_keys;
    std::string last_top_key;
    std::string inner_parent;  // top-level member whose value is the current second-level object
    std::vector<DuplicateKey> duplicates;

    TrackingHandler() = default;

    bool tracked_level() const noexcept {
        return (open.size() == 1 && open[0]) || (open.size() == 2 && open[0] && open[1]);
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        open.push_back(true);
        if (open.size() == 2 && open[0]) {
            inner_keys.clear();
            inner_parent = last_top_key;
        }
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        open.pop_back();
        st.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) {
        open.push_back(false);
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        open.pop_back();
        st.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        if (tracked_level()) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        st.push_key(s);
        if (!tracked_level()) return true;
        key.append(s.data(), s.size());
        bool const top = open.size() == 1;
        if (top) last_top_key = key;
        auto& seen = top ? top_keys : inner_keys;
        if (!seen.insert(key)) {
            duplicates.push_back({top ? std::string{} : inner_parent, key});
        }
        key.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        // The parser's own conversion can be off by one unit in the last place for literals of
        // many digits; the text is converted again, rounded correctly, so that a number reads back
        // as the same double from the text the daemon writes for it.
        number.append(s.data(), s.size());
        double exact = 0;
        auto const [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
        if (ec == std::errc{} && end == number.data() + number.size()) d = exact;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t start = 0;
    while (true) {
        std::size_t const special = find_special(text, start);
        out.append(text.data() + start, special - start);
        if (special == text.size()) break;
        append_escape(out, static_cast<unsigned char>(text[special]));
        start = special + 1;
    }
    out.push_back('"');
}

void append_json_string(TextBuffer& out, std::string_view text) {
    // Every byte of `text` gets a slot, the quotes two more; an escape takes five more than its
    // slot. The buffer does not zero what it grows by.
    std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    out[at++] = '"';
    char const* src = text.data();
    char const* const end = src + text.size();
    while (true) {
        std::size_t const run = copy_run<RunEnd::Escape>(out.data() + at, src, end);
        at += run;
        src += run;
        if (src == end) break;
        out.resize(out.size() + 5);
        at += write_escape(out.data() + at, static_cast<unsigned char>(*src++));
    }
    out[at++] = '"';
    out.resize(at);
}

void append_json(std::string& out, json::value const& value) {
    switch (value.kind()) {
        case json::kind::null:
            out.append("null");
            return;
        case json::kind::bool_:
            out.append(value.get_bool() ? "true" : "false");
            return;
        case json::kind::int64:
            append_integer(out, value.get_int64());
            return;
        case json::kind::uint64:
            append_integer(out, value.get_uint64());
            return;
        case json::kind::double_:
            append_double(out, value.get_double());
            return;
        case json::kind::string: {
            auto const& s = value.get_string();
            append_json_string(out, {s.data(), s.size()});
            return;
        }
        case json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (auto const& element : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, element);
            }
            out.push_back(']');
            return;
        }
        case json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (auto const& member : value.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, {member.key().data(), member.key().size()});
                out.push_back(':');
                append_json(out, member.value());
            }
            out.push_back('}');
            return;
        }
    }
}

std::size_t estimate_json_size(json::value const& value) noexcept { return estimate(value, 0); }

util::Result<ParsedJson> parse_json(std::string_view text) {
    json::parse_options options;
    options.max_depth = 128;
    json::basic_parser<TrackingHandler> parser{options};
    parser.handler().st.reset();
    json::error_code ec;
    std::size_t const used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) return util::Error{fmt::format("{} at offset {}", ec.message(), used)};
    ParsedJson parsed;
    parsed.value = parser.handler().st.release();
    parsed.duplicates = std::move(parser.handler().duplicates);
    return parsed;
}

std::size_t copy_plain_string_text(char* dst, char const* src, char const* end) noexcept {
    return copy_run<RunEnd::Stop>(dst, src, end);
}

bool is_plain_string_text(std::string_view text) noexcept {
    char const* const end = text.data() + text.size();
    return find_string_stop(text.data(), end) == end;
}

char const* read_plain_string(char const* p, char const* end, std::string& out) {
    while (true) {
        char const* const stop = find_string_stop(p, end);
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

bool is_duplicate(ParsedJson const& parsed, std::string_view parent,
                  std::string_view key) noexcept {
    return std::any_of(parsed.duplicates.begin(), parsed.duplicates.end(),
                       [&](DuplicateKey const& d) { return d.parent == parent && d.key == key; });
}

}  // namespace rpc::detail
