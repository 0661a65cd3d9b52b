#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"

namespace util {

/// Why a text is not a `Uid`. `display()` is the text users and clients see.
struct ParseError {
    std::string msg;    // what is wrong
    std::string input;  // the rejected input, unchanged

    /// "Invalid UID format \"<input>\": <msg>"
    [[nodiscard]] std::string display() const;
};

/// Found by ADL from `boost::system::result<Uid, ParseError>::value()`; throws util::FatalError.
[[noreturn]] void throw_exception_from_error(ParseError const& e, boost::source_location const& loc);

/// An identifier of at most 36 ASCII characters, held inline. Names the daemon instance, routes,
/// requests and streams. A plain value: copying it copies the characters.
class Uid {
public:
    static constexpr std::size_t kCapacity = 36;
    static constexpr std::size_t kRandomLength = 20;

    Uid() noexcept = default;

    /// Any ASCII text of 0 to 36 characters. Non-ASCII is checked first, then the length.
    [[nodiscard]] static boost::system::result<Uid, ParseError> parse(std::string_view text);

    /// 20 characters drawn uniformly from "abcdefghijklmnopqrstuvwxyz234567" with the operating
    /// system's cryptographically secure generator. Any thread.
    [[nodiscard]] static Uid random();

    [[nodiscard]] std::string_view view() const noexcept { return {chars_.data(), length_}; }
    [[nodiscard]] std::string str() const { return std::string{view()}; }
    [[nodiscard]] std::size_t size() const noexcept { return length_; }

    friend bool operator==(Uid const& a, Uid const& b) noexcept {
        return a.length_ == b.length_ && a.chars_ == b.chars_;
    }

private:
    std::array<char, kCapacity> chars_{};
    std::uint8_t length_ = 0;
};

}  // namespace util

template <>
struct std::hash<util::Uid> {
    std::size_t operator()(util::Uid const& uid) const noexcept {
        return std::hash<std::string_view>{}(uid.view());
    }
};

/// Formats a `Uid` as its text. A client's identifier may hold control characters, which are
/// escaped as log records show outside text.
template <>
struct fmt::formatter<util::Uid> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(util::Uid const& uid, Context& ctx) const {
        auto const text = uid.view();
        bool const plain = std::none_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
        if (plain) return fmt::formatter<std::string_view>::format(text, ctx);
        std::string shown;
        logging::append_outside(shown, logging::outside(text));
        return fmt::formatter<std::string_view>::format(shown, ctx);
    }
};
