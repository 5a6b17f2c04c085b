/*
 * Splits an address into scheme, host, path and query the way a browser would, so that tests on
 * the parts match where the browser goes. parse_web_address first cleans the text with
 * as_browser_reads, then cuts it from left to right, and returns nothing as soon as a needed part
 * is absent. parse_unambiguous_web_address puts reads_one_way in front of the same parser. Escapes
 * stay in the parts as written; percent_decode is a separate step for the caller.
 */
#include "common/web_address.h"

#include <algorithm>

#include "common/utf8.h"

namespace kestrabel {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_scheme(std::string_view scheme) {
    // The casts to unsigned char matter here and below: the character tests of the C library are
    // undefined for negative values, which a plain char can hold for bytes from 0x80.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// Matches exactly, so the scheme must already be in lower case, as parse_web_address passes it.
bool is_web_scheme(std::string_view scheme) {
    for (std::string_view web : {"http", "https", "ws", "wss", "ftp"}) {
        if (scheme == web) return true;
    }
    return false;
}

bool is_special_scheme(std::string_view scheme) {
    return is_web_scheme(scheme) || scheme == "file";
}

// The browser drops spaces and control characters at either end, and every tab and line
// break anywhere, before it reads an address.
std::string as_browser_reads(std::string_view text) {
    // With a signed char, bytes from 0x80 would be negative and count as white space; unsigned
    // char keeps UTF-8 text at the ends whole.
    const auto outside = [](unsigned char c) { return c <= 0x20; };
    while (!text.empty() && outside(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && outside(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

}  // namespace

// Traced on HTTPS:\\me@Host:81\a?b#c: the scheme becomes "https", the backslashes turn into
// slashes and the leading ones go, the authority is me@Host:81, and the result is host "host",
// path "/a" and query "b".
std::optional<WebAddress> parse_web_address(std::string_view written) {
    const std::string text = as_browser_reads(written);
    const auto colon = text.find(':');
    if (colon == std::string::npos || !valid_scheme(std::string_view(text).substr(0, colon)))
        return {};
    WebAddress address;
    address.scheme = ascii_lower(std::string_view(text).substr(0, colon));
    std::string rest = text.substr(colon + 1);
    if (is_special_scheme(address.scheme)) {
        // A backslash before the query is a slash, also where it ends the host.
        const auto before_query = std::min(rest.find_first_of("?#"), rest.size());
        std::replace(rest.begin(), rest.begin() + std::ptrdiff_t(before_query), '\\', '/');
    }
    // If nothing but slashes follows, find_first_not_of gives npos, erase empties rest, and the
    // check for an empty host returns nothing.
    if (is_web_scheme(address.scheme)) {
        // Any run of slashes leads to the host of a web address.
        rest.erase(0, rest.find_first_not_of('/'));
    } else {
        // Other schemes, "file" among them, need exactly the "//" form, so "mailto:x" gives
        // nothing.
        if (rest.rfind("//", 0) != 0) return {};
        rest.erase(0, 2);
    }
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    // authority and remainder are views into rest, so rest must not change from here on.
    std::string_view authority = std::string_view(rest).substr(0, authority_end);
    std::string_view remainder = std::string_view(rest).substr(authority_end);
    // The last "@" ends the user information: in a@b@c the host is c. Taking the first would name
    // a host the browser does not go to.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    // An IPv6 host has colons of its own, so it is cut at the bracket and not at the first colon:
    // [::1]:80 gives "[::1]", brackets kept.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        address.host = ascii_lower(authority.substr(0, close + 1));
    } else {
        address.host = ascii_lower(authority.substr(0, authority.find(':')));
    }
    if (address.host.empty()) return {};
    // The fragment goes first, so a "?" inside it starts no query: /a#b?c has the path "/a" and an
    // empty query.
    remainder = remainder.substr(0, remainder.find('#'));
    const auto question = remainder.find('?');
    address.path = std::string(remainder.substr(0, question));
    if (question != std::string_view::npos)
        address.query = std::string(remainder.substr(question + 1));
    if (address.path.empty()) address.path.push_back('/');
    return address;
}

bool reads_one_way(std::string_view text) {
    // Must come before decoding, which turns broken bytes into U+FFFD, and that would pass the
    // tests below.
    if (!is_valid_utf8(text)) return false;
    for (const char32_t c : utf8_decode(text)) {
        if (c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(c)) return false;
    }
    return true;
}

std::optional<WebAddress> parse_unambiguous_web_address(std::string_view text) {
    // Tests the text as given. After as_browser_reads the tabs and line breaks that rule it out
    // would already be gone.
    if (!reads_one_way(text)) return {};
    return parse_web_address(text);
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "+" stays a plus, and the
// result may hold any byte, zero and broken UTF-8 included.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a closing "%4" is copied as it stands. "%4a"
        // gives 4 * 16 + 10 = 74, the letter "J".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace kestrabel
