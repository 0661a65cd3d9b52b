#include "json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "wire/json_string.hpp"

namespace json = boost::json;

namespace rpc::detail {
namespace {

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
    append_json_string_contents(out, text);
    out.push_back('"');
}

void append_json_string_contents(std::string& out, std::string_view text) {
    std::size_t start = 0;
    while (true) {
        std::size_t const special = wire::find_json_escape(text, start);
        out.append(text.data() + start, special - start);
        if (special == text.size()) break;
        char escape[6];
        out.append(escape,
                   wire::write_json_escape(escape, static_cast<unsigned char>(text[special])));
        start = special + 1;
    }
}

void append_json_string(TextBuffer& out, std::string_view text) {
    out.push_back('"');
    append_json_string_contents(out, text);
    out.push_back('"');
}

void append_json_string_contents(TextBuffer& out, std::string_view text) {
    // Every byte of `text` gets a slot; an escape takes five more than its slot. The buffer does
    // not zero what it grows by.
    std::size_t at = out.size();
    out.resize(at + text.size());
    char const* src = text.data();
    char const* const end = src + text.size();
    while (true) {
        std::size_t const run = wire::copy_json_unescaped(out.data() + at, src, end);
        at += run;
        src += run;
        if (src == end) break;
        out.resize(out.size() + 5);
        at += wire::write_json_escape(out.data() + at, static_cast<unsigned char>(*src++));
    }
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

bool is_duplicate(ParsedJson const& parsed, std::string_view parent,
                  std::string_view key) noexcept {
    return std::any_of(parsed.duplicates.begin(), parsed.duplicates.end(),
                       [&](DuplicateKey const& d) { return d.parent == parent && d.key == key; });
}

}  // namespace rpc::detail
