#include "automation/browser_platform.h"

namespace kestrabel {

bool edge_comes_with_the_system() {
    return true;
}

namespace browser_platform {

// Windows browsers are found under PROGRAMFILES and LOCALAPPDATA only.
std::vector<BrowserLocation> fixed_locations() {
    return {};
}

std::string_view switch_leaders() {
    return "-/";
}

bool switch_names_ignore_case() {
    return true;
}

}  // namespace browser_platform
}  // namespace kestrabel
