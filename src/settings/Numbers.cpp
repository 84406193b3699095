// Numbers as the settings file and the command line write them: the leading decimal number of a
// text, rounding halves to the even neighbour, and clamping into 32 bits.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "settings/Settings.h"

namespace quorvel {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The full-width digits, sign and decimal point that a Japanese input method types (U+FF0B "＋",
// U+FF0D "－", U+FF0E "．", U+FF10 to U+FF19 "０" to "９") are read as their ASCII forms. Each
// is EF BC xx in UTF-8 and maps to xx - 0x60.
std::string AsciiNumberForms(std::string_view text) {
    std::string ascii;
    ascii.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
            static_cast<unsigned char>(text[i + 1]) == 0xBC) {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            const bool numberForm =
                last == 0x8B || last == 0x8D || last == 0x8E || (last >= 0x90 && last <= 0x99);
            if (numberForm) {
                ascii += static_cast<char>(last - 0x60);
                i += 2;
                continue;
            }
        }
        ascii += text[i];
    }
    return ascii;
}

}  // namespace

std::int64_t RoundHalfEven(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 as a double; every double at or beyond it is out of range.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
    const double floor = std::floor(value);
    const double fraction = value - floor;  // exact for doubles
    double rounded = floor;
    if (fraction > 0.5) {
        rounded = floor + 1.0;
    } else if (fraction == 0.5) {
        rounded = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
    }
    if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(rounded);
}

double LeadingNumber(std::string_view original, bool* found) {
    if (found) *found = false;
    const std::string ascii = AsciiNumberForms(original);
    const std::string_view text = ascii;
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;

    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const std::size_t numberStart = pos;
    std::size_t digits = 0;
    bool nonZeroWhole = false;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
        ++digits;
        nonZeroWhole = nonZeroWhole || text[pos] != '0';
    }
    std::size_t end = pos;
    if (pos < text.size() && text[pos] == '.') {
        std::size_t fractionEnd = pos + 1;
        std::size_t fractionDigits = 0;
        while (fractionEnd < text.size() && IsDigit(text[fractionEnd])) {
            ++fractionEnd;
            ++fractionDigits;
        }
        // "5." reads as 5 and ".5" as 0.5; a lone "." is no number.
        if (digits + fractionDigits > 0) end = fractionEnd;
        digits += fractionDigits;
    }
    if (digits == 0) return 0.0;

    double magnitude = 0.0;
    const char* first = text.data() + numberStart;
    const char* last = text.data() + end;
    const auto result = std::from_chars(first, last, magnitude, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        // Hundreds of digits: too large for a double, or a fraction too small for one.
        magnitude = nonZeroWhole ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc()) {
        return 0.0;
    }
    if (found) *found = true;
    return negative ? -magnitude : magnitude;
}

std::int32_t ClampToInt32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace quorvel
