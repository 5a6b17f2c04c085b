/*
 * Converts, expands and compares paths using platform calls such as same_path and home_folder.
 */
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_text(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path program_folder() {
    return program_file().parent_path();
}

fs::path expand_user(std::string_view text) {
    const std::string_view separators = path_separators();
    if (text == "~") return home_folder();
    // Only a separator right after the tilde counts: "~/x" is expanded, while "~ann/x" stays an
    // ordinary relative path.
    if (text.size() >= 2 && text[0] == '~' && separators.find(text[1]) != std::string_view::npos) {
        return home_folder() / path_from_text(text.substr(2));
    }
    return path_from_text(text);
}

// Compares whole names, not characters, so "/data/backup2" is not inside "/data/backup". If inner
// runs out of names first, it lies above base.
bool is_inside(const fs::path& inner, const fs::path& base) {
    auto inner_it = inner.begin();
    for (auto base_it = base.begin(); base_it != base.end(); ++base_it) {
        if (base_it->empty()) continue;  // trailing separator
        if (inner_it == inner.end() || !same_path(*inner_it, *base_it)) return false;
        ++inner_it;
    }
    return true;
}

}  // namespace kestrabel
