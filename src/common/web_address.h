#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kestrabel {

// The parts of an absolute web address the program tests before it trusts one.
struct WebAddress {
    std::string scheme;  // lower case
    std::string host;    // lower case, without port or user information
    std::string path;    // as written, "/" when empty
    std::string query;   // without the "?"
};

// The address as a Chromium browser reads the text; nothing when it is not an absolute address
// with a host. For web schemes a backslash counts as a slash, also where it ends the host.
std::optional<WebAddress> parse_web_address(std::string_view text);

// Whether the text holds no backslash, white space, control character or broken UTF-8: what
// a browser may read otherwise than a person or this program does.
bool reads_one_way(std::string_view text);

// For an address the program sends the signed-in browser to: nothing also when the text does
// not read one way only.
std::optional<WebAddress> parse_unambiguous_web_address(std::string_view text);

// Undoes %XX escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kestrabel
