// The JSON string scanners of the fast paths: each must read and write strings exactly as the full
// JSON parser reads them.
#include <boost/json/parse.hpp>
#include <string>

#include "fuzz.hpp"
#include "json_text.hpp"
#include "rpc/protocol.hpp"
#include "util/utf8.hpp"
#include "wire/json_string.hpp"

namespace {

bool stops_plain_run(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::text_of(data, size);
    char const* const begin = text.data();
    char const* const end = begin + text.size();

    // The plain run: its length by a byte-by-byte scan.
    std::size_t run = 0;
    while (run < text.size() && !stops_plain_run(static_cast<unsigned char>(text[run]))) ++run;
    fuzz::check(wire::is_plain_string_text(text) == (run == text.size()), "plain text");
    std::string copy(text.size(), '\0');
    std::size_t const copied = wire::copy_plain_string_text(copy.data(), begin, end);
    fuzz::check(copied == run && copy.compare(0, run, text.substr(0, run)) == 0, "plain copy");

    // `text` as what follows an opening quote: what the scanner accepts, the parser reads the same.
    std::string read;
    if (char const* after = wire::read_plain_string(begin, end, read)) {
        std::string literal = "\"";
        literal.append(begin, after);
        boost::system::error_code ec;
        auto const parsed = boost::json::parse(literal, ec);
        fuzz::check(!ec && parsed.is_string() && parsed.get_string() == read, "scanner as parser");
    }

    // Escaping: the parser reads back the text, in both buffers alike.
    std::string quoted;
    rpc::detail::append_json_string(quoted, text);
    rpc::TextBuffer buffer;
    rpc::detail::append_json_string(buffer, text);
    fuzz::check(std::string_view(buffer.data(), buffer.size()) == quoted, "both buffers");
    boost::system::error_code ec;
    auto const parsed = boost::json::parse(quoted, ec);
    fuzz::check(static_cast<bool>(ec) != util::is_valid_utf8(text), "valid UTF-8 parses");
    if (!ec) fuzz::check(parsed.is_string() && parsed.get_string() == text, "escaping round trip");
    return 0;
}
