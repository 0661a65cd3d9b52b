#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace logging {
namespace {

// Length of the escape-worthy character at the start of `text`, or 0: a C0 control, DEL, a C1
// control (U+0080..U+009F) or U+2028/U+2029, which some viewers take for line breaks.
std::size_t control_length(std::string_view text) noexcept {
    auto const c = static_cast<unsigned char>(text[0]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && text.size() >= 2) {
        auto const next = static_cast<unsigned char>(text[1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    if (c == 0xE2 && text.size() >= 3 && static_cast<unsigned char>(text[1]) == 0x80) {
        auto const last = static_cast<unsigned char>(text[2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

// The code point of a control character of `length` bytes at the start of `text`.
unsigned code_point(std::string_view text, std::size_t length) noexcept {
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
        default:
            return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    }
}

void append_escape(std::string& out, unsigned code) {
    switch (code) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case 0:
            out += "\\0";
            return;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
    }
}

}  // namespace

bool needs_escape(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (control_length(text.substr(i)) != 0) return true;
    }
    return false;
}

void append_outside(std::string& out, Outside shown) {
    std::string_view text = shown.text;
    bool const cut = text.size() > shown.limit;
    if (cut) {
        std::size_t end = shown.limit;
        // Back off to the start of a character (at most three continuation bytes).
        for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
             ++i) {
            --end;
        }
        text = text.substr(0, end);
    }
    out.reserve(out.size() + text.size() + (cut ? 32 : 0));
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const length = control_length(text.substr(i));
        if (length == 0) {
            ++i;
            continue;
        }
        out.append(text.substr(run, i - run));
        append_escape(out, code_point(text.substr(i), length));
        i += length;
        run = i;
    }
    out.append(text.substr(run));
    if (cut) fmt::format_to(std::back_inserter(out), "... [{} bytes in all]", shown.text.size());
}

}  // namespace logging
