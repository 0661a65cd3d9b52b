/*
 * Guesses the character set of content fed in chunks, in two phases. The first bytes are kept in a
 * head buffer until a byte-order mark can be recognised or ruled out, and the rest is then scanned
 * as UTF-8. `scan` keeps `pending_`, the continuation bytes still owed, across calls, so a
 * sequence may be split between chunks. A decision moves the state to Decided, and later input is
 * ignored. `finish` settles whatever is still open and maps the answer to a `DetectedCharset`.
 */
#include "fs/charset.hpp"

#include <algorithm>

namespace fs {
namespace {

// What a byte does where a character starts: its class in the scan.
enum class Lead : std::uint8_t { Control, Ascii, Two, Three, Four, Invalid };

// Classifies each byte value once, at compile time: 0x00..0x08 are Control and mean Binary, and
// 0x09..0x7F are Ascii. Lead bytes are grouped by the length of the UTF-8 sequence they start, and
// every other byte is Invalid where a character must begin.
constexpr std::array<Lead, 256> make_lead_table() {
    std::array<Lead, 256> table{};
    for (int b = 0; b < 256; ++b) {
        Lead lead = Lead::Invalid;  // continuation bytes 0x80..0xBF and 0xF8..0xFF
        if (b <= 0x08) {
            lead = Lead::Control;
        } else if (b <= 0x7F) {
            lead = Lead::Ascii;
        } else if (b >= 0xC0 && b <= 0xDF) {
            lead = Lead::Two;
        } else if (b >= 0xE0 && b <= 0xEF) {
            lead = Lead::Three;
        } else if (b >= 0xF0 && b <= 0xF7) {
            lead = Lead::Four;
        }
        table[static_cast<std::size_t>(b)] = lead;
    }
    return table;
}

constexpr std::array<Lead, 256> kLeads = make_lead_table();

constexpr bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

void CharsetDetector::decide(Answer answer) noexcept {
    answer_ = answer;
    state_ = State::Decided;
}

void CharsetDetector::check_head(bool complete) noexcept {
    auto const& h = head_;
    std::size_t const n = head_size_;
    // A mark decides only once the bytes it needs are known; with fewer bytes kept, a longer mark
    // could still match unless the content has ended.
    if (n < 4 && !complete) {
        // Decide early only when no mark can start with the bytes kept so far.
        auto const could_be = [&](std::initializer_list<std::uint8_t> mark) {
            // True when the kept bytes are a prefix of `mark` or match it wholly; with nothing
            // kept (n 0) every mark is still possible, so an empty head keeps waiting.
            std::size_t k = 0;
            for (auto b : mark) {
                if (k == n) return true;
                if (h[k] != b) return false;
                ++k;
            }
            return true;
        };
        // A matched two-byte mark still waits: FF FE with fewer than 4 bytes kept could yet grow
        // into the UTF-32LE mark FF FE 00 00.
        if (could_be({0xEF, 0xBB, 0xBF}) || could_be({0xFF, 0xFE}) ||
            could_be({0x00, 0x00, 0xFE, 0xFF}) || could_be({0xFE, 0xFF})) {
            return;
        }
    } else if (n >= 3 && h[0] == 0xEF && h[1] == 0xBB && h[2] == 0xBF) {
        return decide(Answer::Utf8);
    } else if (n >= 4 && h[0] == 0xFF && h[1] == 0xFE && h[2] == 0x00 && h[3] == 0x00) {
        // Checked before the two-byte FF FE test, so FF FE 00 00 gives UTF-32LE while FF FE 41 00
        // falls through to UTF-16LE.
        return decide(Answer::Utf32Le);
    } else if (n >= 4 && h[0] == 0x00 && h[1] == 0x00 && h[2] == 0xFE && h[3] == 0xFF) {
        return decide(Answer::Utf32Be);
    } else if (n >= 2 && h[0] == 0xFF && h[1] == 0xFE) {
        return decide(Answer::Utf16Le);
    } else if (n >= 2 && h[0] == 0xFE && h[1] == 0xFF) {
        return decide(Answer::Utf16Be);
    }
    // No mark: the kept bytes are the start of the scan.
    state_ = State::Scan;
    // The kept head bytes are scanned before any later bytes, so for a head of "ab" nothing kept
    // is skipped and the order of the content is preserved.
    scan(std::as_bytes(std::span{head_.data(), n}));
}

void CharsetDetector::scan(std::span<std::byte const> bytes) noexcept {
    auto const* p = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto const* const end = p + bytes.size();
    // Finishes a sequence begun in an earlier chunk: for E2 82 | AC, the first call leaves
    // pending_ at 1 and this loop consumes AC.
    while (pending_ > 0 && p != end) {
        if (!is_continuation(*p++)) return decide(Answer::Unknown);
        --pending_;
    }
    while (p != end) {
        // Plain text is the common case: skip printable ASCII quickly.
        while (p != end && *p >= 0x09 && *p <= 0x7F) ++p;
        if (p == end) break;
        // The fast loop already passed 0x09..0x7F, so this byte is a control byte, a lead byte or
        // a stray continuation byte.
        switch (kLeads[*p++]) {
            case Lead::Control:
                return decide(Answer::Binary);
            case Lead::Invalid:
                return decide(Answer::Unknown);
            case Lead::Ascii:
                continue;
            case Lead::Two:
                pending_ = 1;
                break;
            case Lead::Three:
                pending_ = 2;
                break;
            case Lead::Four:
                pending_ = 3;
                break;
        }
        while (pending_ > 0 && p != end) {
            if (!is_continuation(*p++)) return decide(Answer::Unknown);
            --pending_;
        }
    }
}

bool CharsetDetector::feed(std::span<std::byte const> chunk) noexcept {
    if (state_ == State::Head) {
        // Only what still fits in the head is taken; if `check_head` switches to Scan, the
        // remainder of the chunk is scanned below, after the head bytes.
        std::size_t const take = std::min<std::size_t>(head_.size() - head_size_, chunk.size());
        std::copy_n(reinterpret_cast<std::uint8_t const*>(chunk.data()), take,
                    head_.begin() + head_size_);
        head_size_ = static_cast<std::uint8_t>(head_size_ + take);
        chunk = chunk.subspan(take);
        check_head(false);
    }
    if (state_ == State::Scan) scan(chunk);
    // True once decided, telling the caller that further input cannot change the answer.
    return decided();
}

DetectedCharset CharsetDetector::finish() && {
    // With complete=true a short head is judged as it is. Empty content matches no mark, scans
    // nothing and ends as UTF-8. A lone FF byte is scanned, found Invalid and gives Unknown.
    if (state_ == State::Head) check_head(true);
    // A sequence cut off by the end of the content is invalid.
    if (state_ == State::Scan) decide(pending_ > 0 ? Answer::Unknown : Answer::Utf8);
    switch (answer_) {
        case Answer::Binary:
            return {DetectedCharset::Binary{}};
        case Answer::Utf8:
            return {DetectedCharset::Charset{"UTF-8"}};
        case Answer::Utf16Le:
            return {DetectedCharset::Charset{"UTF-16LE"}};
        case Answer::Utf16Be:
            return {DetectedCharset::Charset{"UTF-16BE"}};
        case Answer::Utf32Le:
            return {DetectedCharset::Charset{"UTF-32LE"}};
        case Answer::Utf32Be:
            return {DetectedCharset::Charset{"UTF-32BE"}};
        case Answer::Unknown:
            break;
    }
    // Only Unknown hands over the fallback name; `fallback_` is moved out, which is why `finish`
    // works on an rvalue.
    return {DetectedCharset::Unknown{std::move(fallback_)}};
}

DetectedCharset detect_charset(std::span<std::byte const> content, std::string fallback) {
    CharsetDetector detector{std::move(fallback)};
    detector.feed(content);
    return std::move(detector).finish();
}

}  // namespace fs
