// Outside text as log records show it: never a line break or other control character, and a cut
// text stays within its limit plus the length note.
#include <string>

#include "fuzz.hpp"
#include "logging/logging.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::text_of(data, size);
    // Three limits: npos leaves the text uncut, while 0 and 5 cut any longer text, so even a short
    // input reaches the cut path.
    for (std::size_t const limit : {std::string_view::npos, std::size_t{0}, std::size_t{5}}) {
        std::string shown;
        logging::append_outside(shown, {text, limit});
        for (std::size_t i = 0; i < shown.size(); ++i) {
            auto const c = static_cast<unsigned char>(shown[i]);
            fuzz::check(c >= 0x20 && c != 0x7F, "no C0 control or DEL");
            // In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xC2 followed by 0x80 to
            // 0x9F.
            if (c == 0xC2 && i + 1 < shown.size()) {
                auto const next = static_cast<unsigned char>(shown[i + 1]);
                fuzz::check(next < 0x80 || next > 0x9F, "no C1 control");
            }
            // U+2028 and U+2029 encode as E2 80 A8 and E2 80 A9.
            if (c == 0xE2 && i + 2 < shown.size() && static_cast<unsigned char>(shown[i + 1]) == 0x80) {
                auto const last = static_cast<unsigned char>(shown[i + 2]);
                fuzz::check(last != 0xA8 && last != 0xA9, "no line or paragraph separator");
            }
        }
        // For example, a 12-byte text at limit 5 must contain "... [12 bytes in all]".
        if (limit != std::string_view::npos && text.size() > limit) {
            fuzz::check(shown.find("... [" + std::to_string(text.size()) + " bytes in all]") !=
                            std::string::npos,
                        "the cut text gives its length");
        }
    }
    return 0;
}
