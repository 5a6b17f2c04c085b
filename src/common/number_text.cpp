/*
 * Turns counts, sizes and raw bytes into display text; the functions share no state.
 */
#include "common/number_text.h"

#include <cstdio>

namespace kestrabel {

std::string with_thousands(long long number) {
    const std::string digits = std::to_string(number);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma precedes a digit when the digits from it to the end make a multiple of three. In
        // "-123456" six digits remain after the sign, and the check for '-' prevents "-,123,456".
        if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string size_text(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    // 999.96 KB would print as "1000.0 KB": the next unit reads better.
    while (value >= 999.95 && unit < 3) {
        // The units end at TB, so 2048 TB stays "2048.0 TB".
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string hex_text(std::span<const unsigned char> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace kestrabel
