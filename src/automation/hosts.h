#pragma once
#include <string>
#include <string_view>

#include "common/web_address.h"

namespace kestrabel {

// Host names of the Adobe pages the program drives. Every address it builds or accepts uses
// these two, so tests and the simulated cloud map exactly them to a local server.
inline constexpr std::string_view FILES_HOST = "assets.adobe.com";
inline constexpr std::string_view EXPRESS_HOST = "new.express.adobe.com";

// What a queue entry whose address leads anywhere else is refused with, before the signed-in
// browser is sent there.
inline constexpr const char* UNEXPECTED_ADDRESS = "Queue contains an unexpected page address.";

// Whether a queue may send the signed-in browser to this address: an https page of the site.
inline bool is_page_of(const std::string& url, std::string_view site) {
    const auto address = parse_web_address(url);
    return address && address->scheme == "https" && address->host == site;
}

// Whether the page has left the site for another one, as it does for Adobe's sign-in when the
// session ends: an https address on another host. The browser's own error pages and blank
// pages do not count.
inline bool left_for_sign_in(const std::string& url, std::string_view site) {
    const auto address = parse_web_address(url);
    return address && address->scheme == "https" && !address->host.empty() && address->host != site;
}

}  // namespace kestrabel
