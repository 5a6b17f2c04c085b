#include "common/paths.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrabel {
namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_text(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
std::optional<std::string> env_text(const std::string& name) {
    std::wstring wide = path_from_text(name).wstring();
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    if (value.empty()) return std::nullopt;
    return path_text(fs::path(value));
}

void set_env(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(path_from_text(name).c_str(), path_from_text(value).c_str());
    _wputenv_s(path_from_text(name).c_str(), path_from_text(value).c_str());
}

void unset_env(const std::string& name) {
    SetEnvironmentVariableW(path_from_text(name).c_str(), nullptr);
    _wputenv_s(path_from_text(name).c_str(), L"");
}

fs::path home_folder() {
    if (auto profile = env_text("USERPROFILE")) return path_from_text(*profile);
    auto drive = env_text("HOMEDRIVE");
    auto rest = env_text("HOMEPATH");
    if (drive && rest) return path_from_text(*drive + *rest);
    return fs::current_path();
}

bool same_path(const fs::path& a, const fs::path& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

fs::path program_file() {
    std::vector<wchar_t> buffer(32768);
    DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return fs::path(std::wstring(buffer.data(), size));
}
#else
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
#endif

fs::path program_folder() {
    return program_file().parent_path();
}

fs::path expand_user(std::string_view text) {
#ifdef _WIN32
    const std::string_view separators = "/\\";
#else
    const std::string_view separators = "/";  // a backslash is part of a name here
#endif
    if (text == "~") return home_folder();
    if (text.size() >= 2 && text[0] == '~' && separators.find(text[1]) != std::string_view::npos) {
        return home_folder() / path_from_text(text.substr(2));
    }
    return path_from_text(text);
}

#ifdef _WIN32
fs::path resolve_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
    // A trailing separator would make "C:\\Backup\\" differ from "C:\\Backup".
    if (!resolved.has_filename() && resolved.has_relative_path()) {
        resolved = resolved.parent_path();
    }
    return resolved;
}
#else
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
#endif

bool is_inside(const fs::path& inner, const fs::path& base) {
    auto inner_it = inner.begin();
    for (auto base_it = base.begin(); base_it != base.end(); ++base_it) {
        if (base_it->empty()) continue;  // trailing separator
        if (inner_it == inner.end() || !same_path(*inner_it, *base_it)) return false;
        ++inner_it;
    }
    return true;
}

namespace {

fs::path local_data_folder() {
    if (auto local = env_text("LOCALAPPDATA")) return path_from_text(*local);
#ifdef _WIN32
    return home_folder() / "AppData" / "Local";
#else
    if (auto state = env_text("XDG_STATE_HOME")) return path_from_text(*state);
    return home_folder() / ".local" / "state";
#endif
}

}  // namespace

fs::path state_folder() {
    return local_data_folder() / "Quorvel" / "Kestrabel";
}

}  // namespace kestrabel
