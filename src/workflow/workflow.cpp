#include "workflow/workflow.h"

#include <algorithm>

#include "common/errors.h"
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::pair<fs::path, fs::path> validate_destinations(std::string_view regular,
                                                    std::string_view express) {
    if (is_blank(regular) || is_blank(express)) {
        throw ValidationError("Choose both local backup folders.");
    }
    const fs::path regular_path = expand_user(regular);
    const fs::path express_path = expand_user(express);
    if (!regular_path.is_absolute() || !express_path.is_absolute()) {
        throw ValidationError("Choose full local folder paths for both destinations.");
    }
    fs::path first = resolve_path(regular_path);
    fs::path second = resolve_path(express_path);
    if (same_path(first, second)) {
        throw ValidationError("Regular files and Express exports need different folders.");
    }
    return {first, second};
}

}  // namespace kestrabel
