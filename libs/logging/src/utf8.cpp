/*
 * Checks UTF-8 well-formedness in a single pass. Each lead byte fixes the sequence length and the
 * allowed range of its second byte, and any further bytes must be continuation bytes. The first
 * failure returns false.
 */
#include "utf8.hpp"

#include <cstdint>

namespace logging {

bool is_valid_utf8(std::string_view text) noexcept {
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    auto const* const end = p + text.size();
    while (p < end) {
        unsigned char const lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // Lead bytes 0x80..0xC1 and 0xF5..0xFF fall to the else branch and fail; 0xC0 and 0xC1
        // could only start overlong forms.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 needs a second byte from A0 up (no overlong forms), ED needs at most 9F (no
            // surrogates D800..DFFF); "\xed\xa0\x80" fails here because A0 is above 9F.
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 needs a second byte from 90 up (no overlong forms); F4 needs at most 8F, which
            // caps the value at U+10FFFF.
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A truncated sequence is rejected before p[1] is read, so no byte past the end is
        // touched.
        if (end - p < length) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

}  // namespace logging
