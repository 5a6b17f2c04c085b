/*
 * Converts between UTF-8 and code points, and checks, measures, cleans and trims UTF-8 text.
 * Decoding, validation, counting, cutting and printable_text all step through the text with
 * sequence_length, and those that tolerate broken text move on by one byte where it returns 0, so
 * they agree on what one character is. The trimming functions work at the two ends with
 * code_point_at and last_code_point_start instead. Nothing here keeps state between calls.
 */
#include "common/utf8.h"

namespace kestrabel {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Length of the valid sequence starting at text[i], or 0 when it is not valid.
size_t sequence_length(std::string_view text, size_t i, char32_t& out) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // Turns away continuation bytes (0x80 to 0xBF), leads above 0xF4, which could only start
    // values past U+10FFFF, and sequences the text ends too early for. The loop below relies on
    // this to stay inside the text.
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
    // The shift leaves just the lead's value bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 82 AC gives 2, then 0x82, then 0x20AC, the euro sign.
    char32_t value = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    out = value;
    return length;
}

}  // namespace

// A broken sequence costs one byte at a time, so reading resumes at the next good character: E2 82
// 41 becomes U+FFFD, U+FFFD, "A". There are never more code points than bytes, so the reserve is
// enough.
std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t value = 0;
        size_t length = sequence_length(text, i, value);
        out += length ? value : REPLACEMENT;
        i += length ? length : 1;
    }
    return out;
}

// Splits the value into groups of six bits from the right and puts the length mark on the first
// byte: U+20AC becomes E2 82 AC. The value is not checked, so the caller must pass a real code
// point, not a surrogate.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points)
        utf8_append(out, c);
    return out;
}

namespace {

// Tab and carriage return count as controls too; below 0x20 only the line feed is let through.
bool is_terminal_control(char32_t c) {
    return (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Tests the decoded value, not the bytes, so U+009B written as C2 9B is caught and becomes one
// U+FFFD; a lone 9B byte is replaced as invalid. Other characters are copied byte for byte. U+FFFD
// takes three bytes, so the result can be longer than the text.
std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t value = 0;
        const size_t length = sequence_length(text, i, value);
        if (length == 0 || is_terminal_control(value))
            utf8_append(out, REPLACEMENT);
        else
            out.append(text, i, length);
        i += length ? length : 1;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t ignored = 0;
        size_t length = sequence_length(text, i, ignored);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Counts each broken byte as one character, so the result equals the size of utf8_decode(text).
size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t ignored = 0;
        size_t length = sequence_length(text, i, ignored);
        i += length ? length : 1;
        ++count;
    }
    return count;
}

// Counts as utf8_length does. For the bytes 61 C3 A9 62 and a count of 2 it keeps the first three;
// a count past the end gives the whole text.
std::string utf8_prefix(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
        char32_t ignored = 0;
        size_t length = sequence_length(text, i, ignored);
        i += length ? length : 1;
    }
    return std::string(text.substr(0, i));
}

// pos must lie inside the text. length is set to 1 before anything can return, so a caller that
// steps by it always moves on.
char32_t code_point_at(std::string_view text, size_t pos, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    length = 1;
    if (lead < 0x80) return lead;
    const size_t count = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (count == 0 || pos + count > text.size()) return 0xFFFD;
    char32_t value = lead & (0x7F >> count);
    for (size_t i = 1; i < count; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return 0xFFFD;
        value = (value << 6) | (next & 0x3F);
    }
    length = count;
    return value;
}

// Steps back over continuation bytes to a byte that can start a character, or to byte 0 if there
// is none. Text must not be empty, or size() - 1 wraps round to a huge index.
size_t last_code_point_start(std::string_view text) {
    size_t pos = text.size() - 1;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        --pos;
    return pos;
}

// A broken byte reads as U+FFFD, which is not white space, so trimming stops there. The result is
// a view into the caller's text and must not outlive it.
std::string_view trim_leading_white_space(std::string_view text) {
    while (!text.empty()) {
        size_t length = 0;
        if (!is_white_space(code_point_at(text, 0, length))) break;
        text.remove_prefix(length);
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_leading_white_space(text);
    while (!text.empty()) {
        const size_t start = last_code_point_start(text);
        size_t length = 0;
        // The character found must also reach the end of the text. In 78 20 80 the step back from
        // the stray 80 lands on the space, whose length is 1; without this test the 80 would be
        // cut off as if it were the space.
        if (!is_white_space(code_point_at(text, start, length)) || start + length != text.size()) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

// Compares plain ranges instead of calling tolower, so the locale has no say and the bytes of
// multi-byte characters stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace kestrabel
