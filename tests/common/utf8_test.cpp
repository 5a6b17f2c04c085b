/*
 * Holds the UTF-8 functions to counting in characters rather than bytes, and to replacing what
 * cannot be decoded.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace kestrabel {
namespace {

TEST(Utf8, CountsAndCutsByCharacterNeverSplittingASequence) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(utf8_length(text), 5u);
    EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
    // Four characters take 1 + 2 + 3 + 4 = 10 bytes. A limit beyond the end returns the whole
    // text.
    EXPECT_EQ(utf8_prefix(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_prefix(text, 99), text);
    EXPECT_EQ(utf8_encode(utf8_decode(text)), text);
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    // A sequence cut short gives one mark, but the overlong and surrogate forms give one per byte.
    const struct {
        std::string input;
        std::u32string expected;
    } cases[] = {
        {"\xFF", U"\uFFFD"},
        {"a\xC3", U"a\uFFFD"},                    // truncated sequence
        {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong slash
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(utf8_decode(c.input), c.expected);
    }
}

}  // namespace
}  // namespace kestrabel
