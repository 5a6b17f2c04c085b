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

// What a navigation that ended on a page outside Adobe's sites fails with: nothing is done on
// that page, and nobody is asked to sign in there.
inline constexpr const char* OUTSIDE_ADOBE =
    "The browser was led to a page outside Adobe, so nothing was done on it.";

// Whether a queue may send the signed-in browser to this address: an https page of the site,
// written so that the browser reads the same host.
inline bool is_page_of(const std::string& url, std::string_view site) {
    const auto address = parse_unambiguous_web_address(url);
    return address && address->scheme == "https" && address->host == site;
}

// Adobe's own sites, its sign-in among them.
inline bool is_adobe_host(std::string_view host) {
    for (std::string_view domain :
         {std::string_view("adobe.com"), std::string_view("adobelogin.com")}) {
        if (host == domain) return true;
        if (host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
            host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

// Whether the page the browser ended on is a web page of another site than Adobe's. The
// browser's own error pages and blank pages do not count.
inline bool is_outside_adobe(const std::string& url) {
    const auto address = parse_web_address(url);
    if (!address || (address->scheme != "https" && address->scheme != "http")) return false;
    return address->scheme != "https" || !is_adobe_host(address->host);
}

// Whether the page has left the site for another of Adobe's, as it does for Adobe's sign-in
// when the session ends. A page outside Adobe is none: nobody signs in there.
inline bool left_for_sign_in(const std::string& url, std::string_view site) {
    const auto address = parse_web_address(url);
    return address && address->scheme == "https" && is_adobe_host(address->host) &&
           address->host != site;
}

}  // namespace kestrabel
