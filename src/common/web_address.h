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

// Nothing when the text is not an absolute address with a host.
std::optional<WebAddress> parse_web_address(std::string_view text);

// Undoes %XX escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kestrabel
