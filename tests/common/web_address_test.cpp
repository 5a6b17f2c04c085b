#include "common/web_address.h"

#include <gtest/gtest.h>

namespace kestrabel {
namespace {

// Addresses an edited state file could hold, each read as Chromium reads it: for https a
// backslash ends the host as a slash does, tabs and line breaks vanish, spaces and control
// characters at either end are dropped.
TEST(WebAddress, HostIsTheOneTheBrowserGoesTo) {
    const struct {
        std::string text;
        std::string host;  // empty: no address
        std::string path;
    } cases[] = {
        {"https://evil\\@new.express.adobe.com/id/X", "evil", "/@new.express.adobe.com/id/X"},
        {"https://evil\\@assets.adobe.com/files/id/A", "evil", "/@assets.adobe.com/files/id/A"},
        {"https://assets.adobe.com\\@evil/files", "assets.adobe.com", "/@evil/files"},
        {"https://evil\\.assets.adobe.com/files", "evil", "/.assets.adobe.com/files"},
        {"https:\\\\evil/files", "evil", "/files"},
        {"https:/evil/files", "evil", "/files"},
        {"HTTPS://Assets.Adobe.com\\files\\x", "assets.adobe.com", "/files/x"},
        {"https://new.express.adobe.com\n.evil.example/id/X", "new.express.adobe.com.evil.example",
         "/id/X"},
        {"https://ev\til\r@assets.adobe.com/files", "assets.adobe.com", "/files"},
        {" \x01https://assets.adobe.com/files\x1f ", "assets.adobe.com", "/files"},
        {"https://evil%5C@assets.adobe.com/files%5Cx", "assets.adobe.com", "/files%5Cx"},
        {"https://user:pw@assets.adobe.com:443/files?a=1#f", "assets.adobe.com", "/files"},
        {"https://[::1]:8080/x", "[::1]", "/x"},
        {"https://", "", ""},
        {"https://@/files", "", ""},
        {"no address", "", ""},
        {"urn:aaid:sc:US:1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_web_address(c.text);
        if (c.host.empty()) {
            EXPECT_FALSE(address) << address->host;
            continue;
        }
        ASSERT_TRUE(address);
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->path, c.path);
    }
}

// An address the program sends the signed-in browser to must read one way only: whatever a
// browser might read otherwise than the text shows is refused, wherever it stands.
TEST(WebAddress, AnAddressWithABackslashWhiteSpaceOrControlCharacterIsRefused) {
    const std::string hostile[] = {
        "https://evil\\@new.express.adobe.com/id/X",
        "https://evil\\@assets.adobe.com/files/id/A",
        "https://assets.adobe.com/files\\..\\x",
        "https://assets.adobe.com/files?x=\\",
        "https://ev\til@assets.adobe.com/files",
        "https://new.express.adobe.com\n.evil.example/id/X",
        "https://assets.adobe.com/files\r",
        " https://assets.adobe.com/files",
        "https://assets.adobe.com/files x",
        std::string("https://assets.adobe.com/files\0x", 32),
        "https://assets.adobe.com/fi\x1bles",
        "https://assets.adobe.com/files\x7f",
        "https://assets.adobe.com/files\xc2\x85",      // NEL, a C1 control
        "https://assets.adobe.com/files\xc2\xa0",      // no-break space
        "https://assets.adobe.com/files\xe3\x80\x80",  // ideographic space
        "https://assets.adobe.com/files\xe2\x80\xa8",  // line separator
        "https://assets.adobe.com/files\xff",          // not UTF-8
    };
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_unambiguous_web_address(text));
    }
    const std::string plain[] = {
        "https://assets.adobe.com/files/id/urn:aaid:sc:US:1?view=difolder",
        "https://new.express.adobe.com/id/urn:aaid:sc:VA6C2:1",
        "https://assets.adobe.com/files%5C..%5Cx%20y",
        "https://assets.adobe.com/files/caf\xc3\xa9",
    };
    for (const auto& text : plain) {
        SCOPED_TRACE(text);
        const auto address = parse_unambiguous_web_address(text);
        ASSERT_TRUE(address);
        EXPECT_EQ(address->host, parse_web_address(text)->host);
    }
}

}  // namespace
}  // namespace kestrabel
