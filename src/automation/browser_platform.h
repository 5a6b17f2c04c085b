#pragma once

#include <string_view>
#include <vector>

#include "automation/browser_runtime.h"

// Where browsers are installed and how they read their switches, on each system. Each platform
// has a file of its own (browser_runtime_posix.cpp, browser_runtime_windows.cpp) and the build
// picks one.
namespace kestrabel::browser_platform {

// Installed elsewhere than under the environment's folders.
std::vector<BrowserLocation> fixed_locations();

// The characters that may lead a switch ("-", and on Windows "/" too), and whether the browser
// lower-cases a switch's name (on Windows).
std::string_view switch_leaders();
bool switch_names_ignore_case();

}  // namespace kestrabel::browser_platform
