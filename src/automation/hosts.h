#pragma once
#include <string_view>

namespace kestrabel {

// Host names of the Adobe pages the program drives. Every address it builds or accepts uses
// these two, so tests and the simulated cloud map exactly them to a local server.
inline constexpr std::string_view FILES_HOST = "assets.adobe.com";
inline constexpr std::string_view EXPRESS_HOST = "new.express.adobe.com";

}  // namespace kestrabel
