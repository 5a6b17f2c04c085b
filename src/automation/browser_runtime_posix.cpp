#include "automation/browser_platform.h"

namespace kestrabel {

bool edge_comes_with_the_system() {
    return false;
}

namespace browser_platform {

std::vector<BrowserLocation> fixed_locations() {
#if defined(__APPLE__)
    return {{"chrome", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
            {"msedge", "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}};
#else
    // Debian's Chromium through its wrapper script, which keeps the distribution's settings
    // such as the shared-memory fallback, stands in for Google Chrome.
    return {
        {"chrome", "/opt/google/chrome/chrome"},    {"chrome", "/usr/bin/google-chrome-stable"},
        {"chrome", "/usr/bin/google-chrome"},       {"chrome", "/usr/bin/chromium"},
        {"msedge", "/opt/microsoft/msedge/msedge"}, {"msedge", "/usr/bin/microsoft-edge-stable"},
        {"msedge", "/usr/bin/microsoft-edge"}};
#endif
}

std::string_view switch_leaders() {
    return "-";
}

bool switch_names_ignore_case() {
    return false;
}

}  // namespace browser_platform
}  // namespace kestrabel
