#include "common/paths.h"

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

fs::path program_folder() {
    std::vector<wchar_t> buffer(32768);
    DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return fs::path(std::wstring(buffer.data(), size)).parent_path();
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

fs::path program_folder() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path() : self.parent_path();
}
#endif

fs::path expand_user(std::string_view text) {
    if (text == "~") return home_folder();
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
        return home_folder() / path_from_text(text.substr(2));
    }
    return path_from_text(text);
}

fs::path resolve_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
    // A trailing separator would make "C:\Backup\" differ from "C:\Backup".
    if (!resolved.has_filename() && resolved.has_relative_path()) {
        resolved = resolved.parent_path();
    }
    return resolved;
}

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
