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

// Names that would retitle, clear or reorder a person's terminal come out inert; everything a
// name may hold legitimately stays as it is.
TEST(Utf8, PrintableTextDisarmsTerminalControls) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"Clients/N\xC3\xB6rthwind \xE6\x96\x87 \xF0\x9F\x98\x80.png",
         "Clients/N\xC3\xB6rthwind \xE6\x96\x87 \xF0\x9F\x98\x80.png"},
        {"a\033[2Jb.png", "a\uFFFD[2Jb.png"},                    // erase display
        {"\033]0;owned\007x.png", "\uFFFD]0;owned\uFFFDx.png"},  // OSC retitle
        {"a\xC2\x9B"
         "2Jb",
         "a\uFFFD"
         "2Jb"},  // C1 CSI
        {"a\xC2\x9D"
         "0;t\xC2\x9C",
         "a\uFFFD"
         "0;t\uFFFD"},                                           // C1 OSC and ST
        {"invoice\xE2\x80\xAEgnp.exe", "invoice\uFFFDgnp.exe"},  // right-to-left override
        {"\xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\xAAy", "\uFFFDx\uFFFD \uFFFDy"},  // isolates
        {"tab\there\rcr\x7F\x01", "tab\uFFFDhere\uFFFDcr\uFFFD\uFFFD"},
        {"bad\xFF\xC3(", "bad\uFFFD\uFFFD("},      // invalid UTF-8
        {"\xE2\x80\x8Fmark", "\xE2\x80\x8Fmark"},  // a right-to-left mark
        {"two\nlines", "two\nlines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(printable_text(c.input), c.expected);
        EXPECT_TRUE(is_valid_utf8(printable_text(c.input)));
    }
}

}  // namespace
}  // namespace kestrabel
