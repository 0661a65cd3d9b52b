#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace fs {

/// How a content should be decoded, as far as byte-order marks and UTF-8 bit patterns tell.
/// The wire codec lives with the file-system service.
struct DetectedCharset {
    /// A byte 0x00..0x08 came before anything that made the content invalid UTF-8.
    struct Binary {
        friend bool operator==(Binary const&, Binary const&) = default;
    };
    /// Text in the named encoding: "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE" or "UTF-32BE".
    struct Charset {
        std::string name;
        friend bool operator==(Charset const&, Charset const&) = default;
    };
    /// Neither binary nor UTF-8; holds the caller's fallback name.
    struct Unknown {
        std::string fallback_charset;
        friend bool operator==(Unknown const&, Unknown const&) = default;
    };

    std::variant<Binary, Charset, Unknown> value;
    friend bool operator==(DetectedCharset const&, DetectedCharset const&) = default;
};

/// Incremental charset detection over a content fed in chunks of any size (including empty).
/// Gives exactly the answer of the whole-content procedure:
/// - an empty content is UTF-8;
/// - byte-order marks decide first, tested in the order EF BB BF (UTF-8), FF FE 00 00 (UTF-32LE),
///   00 00 FE FF (UTF-32BE), FF FE (UTF-16LE), FE FF (UTF-16BE), each only when the content is long
///   enough, so up to 4 leading bytes are kept until they are complete or the content ends;
/// - otherwise a scan from the start: a byte 0x00..0x08 where a character starts means Binary; a
///   lead byte must be followed by its continuation bytes (0x80..0xBF), and a continuation or
///   0xF8..0xFF byte where a character starts, a missing continuation byte, or a sequence cut off
///   by the end of the content means Unknown; reaching the end means UTF-8. Only bit patterns are
///   checked: overlong forms, surrogates and leads 0xF5..0xF7 pass.
/// An incomplete sequence at a chunk border is carried to the next chunk. Once `decided()`, further
/// chunks are ignored, so a caller reading a file stops reading. Not thread-safe; one per content.
class CharsetDetector {
public:
    /// `fallback` is the name reported in `Unknown`.
    explicit CharsetDetector(std::string fallback) : fallback_(std::move(fallback)) {}

    /// Examines the next chunk. Returns `decided()`.
    bool feed(std::span<std::byte const> chunk) noexcept;

    /// True once the answer no longer depends on bytes not yet fed.
    [[nodiscard]] bool decided() const noexcept { return state_ == State::Decided; }

    /// The answer for the content fed so far, taken as the complete content. Ends the detector.
    [[nodiscard]] DetectedCharset finish() &&;

private:
    enum class State : std::uint8_t { Head, Scan, Decided };
    enum class Answer : std::uint8_t { Binary, Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be, Unknown };

    void decide(Answer answer) noexcept;
    // Tests the byte-order marks on the kept leading bytes; `complete` when no more bytes follow.
    // Leaves the head state when a mark matched or none can match any more.
    void check_head(bool complete) noexcept;
    void scan(std::span<std::byte const> bytes) noexcept;

    std::string fallback_;
    State state_ = State::Head;
    Answer answer_ = Answer::Utf8;
    std::array<std::uint8_t, 4> head_{};
    std::uint8_t head_size_ = 0;
    std::uint8_t pending_ = 0;  // continuation bytes still owed by the last lead byte
};

/// The answer for a whole content: `CharsetDetector` fed with `content` in one chunk.
[[nodiscard]] DetectedCharset detect_charset(std::span<std::byte const> content,
                                             std::string fallback);

}  // namespace fs
