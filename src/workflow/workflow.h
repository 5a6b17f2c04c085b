#pragma once
#include <filesystem>
#include <string_view>
#include <utility>

namespace kestrabel {

// The two destination field texts → the two folders, absolute and resolved, in the same
// order. Raises ValidationError with a sentence the user can act on.
std::pair<std::filesystem::path, std::filesystem::path> validate_destinations(
    std::string_view regular, std::string_view express);

}  // namespace kestrabel
