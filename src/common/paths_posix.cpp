#include "common/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kestrabel {
namespace fs = std::filesystem;

std::optional<std::string> env_text(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) {
    ::unsetenv(name.c_str());
}

fs::path home_folder() {
    if (auto home = env_text("HOME")) return path_from_text(*home);
    return fs::current_path();
}

bool same_path(const fs::path& a, const fs::path& b) {
    return a == b;
}

fs::path program_file() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path() / "kestrabel" : self;
}
// Walks the path one name at a time, following every link, also one whose target does not
// exist yet: where such a link leads is where a folder created through it would end up.
fs::path resolve_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    const fs::path relative = absolute.relative_path();
    std::vector<fs::path> pending(relative.begin(), relative.end());
    std::reverse(pending.begin(), pending.end());
    fs::path resolved = absolute.root_path();
    int links_followed = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path next = resolved / name;
        if (links_followed < 40 && fs::is_symlink(fs::symlink_status(next, error))) {
            const fs::path target = fs::read_symlink(next, error);
            if (!error) {
                ++links_followed;
                if (target.is_absolute()) resolved = target.root_path();
                const fs::path target_names = target.relative_path();
                std::vector<fs::path> parts(target_names.begin(), target_names.end());
                pending.insert(pending.end(), parts.rbegin(), parts.rend());
                continue;
            }
        }
        resolved = next;
    }
    return resolved;
}
std::string_view path_separators() {
    return "/";  // a backslash is part of a name here
}

fs::path state_folder() {
    // LOCALAPPDATA first, as on Windows, so one setting moves the state anywhere.
    fs::path local;
    if (auto value = env_text("LOCALAPPDATA")) {
        local = path_from_text(*value);
    } else if (auto state = env_text("XDG_STATE_HOME")) {
        local = path_from_text(*state);
    } else {
        local = home_folder() / ".local" / "state";
    }
    return local / "Quorvel" / "Kestrabel";
}

}  // namespace kestrabel
