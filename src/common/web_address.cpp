/*
 * Splits an absolute web address into its parts and undoes percent escapes. parse_web_address cuts
 * from the left, first the scheme, then the authority, then path and query, and gives nothing for
 * a malformed scheme or an empty host. Path and query keep their escapes, so a caller that needs
 * them decoded runs percent_decode afterwards.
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
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::optional<WebAddress> parse_web_address(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return {};
    WebAddress address;
    address.scheme = ascii_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 3);
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest = rest.substr(authority_end);
    // The last "@" ends the user information, so "a@b@host" gives "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    // A bracketed IPv6 address contains colons itself, so it ends at the bracket and not at the
    // first colon: "[::1]:80" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        address.host = ascii_lower(authority.substr(0, close + 1));
    } else {
        address.host = ascii_lower(authority.substr(0, authority.find(':')));
    }
    if (address.host.empty()) return {};
    // The fragment goes first, or the "?" in "/a#b?c" would start a query.
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    address.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) address.query = std::string(rest.substr(question + 1));
    if (address.path.empty()) address.path.push_back('/');
    return address;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a final "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, an "A". The result is not scanned again: "%2541"
                // becomes "%41".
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
