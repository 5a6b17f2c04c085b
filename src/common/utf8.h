#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kestrabel {

// Code points of UTF-8 text; an invalid sequence yields U+FFFD per offending byte.
std::u32string utf8_decode(std::string_view text);

std::string utf8_encode(std::u32string_view code_points);
void utf8_append(std::string& out, char32_t code_point);

// White space as Unicode counts it, including no-break spaces and the information separators
// U+001C to U+001F.
bool is_white_space(char32_t c);

// The code point starting at byte pos and its length in bytes (U+FFFD, length 1, for a
// broken sequence); the start of the last code point of non-empty text.
char32_t code_point_at(std::string_view text, size_t pos, size_t& length);
size_t last_code_point_start(std::string_view text);

// Text without the white space (as is_white_space counts it) at its ends, or at its start.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);

// Letters A-Z in lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Text as it may reach a terminal or a log: invalid UTF-8 and every character that could move
// the cursor, change the terminal's state or reorder the text around it become U+FFFD: the C0
// controls but the line feed, DEL, the C1 controls, and the bidirectional embeddings,
// overrides and isolates. Marks (U+200E, U+200F, U+061C) stay: they reorder nothing beyond
// the characters next to them. A line feed is left for the caller to break the line at.
std::string printable_text(std::string_view text);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Number of Unicode characters (code points), not bytes.
size_t utf8_length(std::string_view text);

// The first count characters; never splits a UTF-8 sequence.
std::string utf8_prefix(std::string_view text, size_t count);

}  // namespace kestrabel
