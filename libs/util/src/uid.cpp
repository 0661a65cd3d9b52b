#include "util/uid.hpp"

#include <openssl/rand.h>

#include "util/error.hpp"

#include <algorithm>
#include <stdexcept>

namespace util {

std::string ParseError::display() const {
    return "Invalid UID format \"" + input + "\": " + msg;
}

boost::system::result<Uid, ParseError> Uid::parse(std::string_view text) {
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return ParseError{"UID should be ASCII string", std::string{text}};
    }
    if (text.size() > kCapacity) {
        return ParseError{"UID should be at most " + std::to_string(kCapacity) + " characters long",
                          std::string{text}};
    }
    Uid uid;
    std::copy(text.begin(), text.end(), uid.chars_.begin());
    uid.length_ = static_cast<std::uint8_t>(text.size());
    return uid;
}

void throw_exception_from_error(ParseError const& e, boost::source_location const&) {
    throw FatalError(e.display());
}

Uid Uid::random() {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
    // 32 divides 256, so the low five bits of a uniform byte are a uniform index: no bias.
    // Bytes come from a per-thread buffer so that a busy connection does not ask OpenSSL for
    // every identifier.
    thread_local std::array<unsigned char, 320> pool{};
    thread_local std::size_t used = pool.size();
    if (used + kRandomLength > pool.size()) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            throw std::runtime_error("random generator failed");
        }
        used = 0;
    }
    Uid uid;
    for (std::size_t i = 0; i < kRandomLength; ++i) uid.chars_[i] = kAlphabet[pool[used + i] & 31];
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), kRandomLength, 0);
    used += kRandomLength;
    uid.length_ = kRandomLength;
    return uid;
}

}  // namespace util
