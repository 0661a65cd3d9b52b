// Charset detection of file contents: fed in chunks of any size it gives the answer it gives for
// the whole content at once. The first byte chooses the chunk size.
#include "fs/charset.hpp"

#include <span>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t const chunk = data[0] % 7 + 1;
    auto const content = std::as_bytes(std::span{data + 1, size - 1});

    fs::CharsetDetector whole{"fallback"};
    whole.feed(content);
    auto const expected = std::move(whole).finish();

    fs::CharsetDetector pieces{"fallback"};
    for (std::size_t at = 0; at < content.size(); at += chunk) {
        if (pieces.feed(content.subspan(at, std::min(chunk, content.size() - at)))) break;
    }
    fuzz::check(std::move(pieces).finish() == expected, "chunked as whole");
    return 0;
}
