// The length of UTF-8 text in UTF-16 code units, the unit in which text boxes place their caret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

// A character beyond the Basic Multilingual Plane takes two units, every other character one,
// and each byte of a malformed sequence one (the replacement character a toolkit shows for it).
inline std::int64_t Utf16Length(std::string_view text) {
    std::int64_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        }
        bool wellFormed = length == 1 ? lead < 0x80 : i + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            wellFormed = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (!wellFormed) {
            units += 1;
            i += 1;
            continue;
        }
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

}  // namespace quorvel
