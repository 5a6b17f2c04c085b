/*
 * Answers the path and environment questions through Windows' wide-character calls, converting to
 * and from UTF-8 at the edges with path_text and path_from_text. The home and state folders are
 * derived from variables read by env_text, which treats an empty variable as unset.
 */
#include "common/paths.h"

#include <windows.h>

#include <vector>

namespace kestrabel {
namespace fs = std::filesystem;

std::optional<std::string> env_text(const std::string& name) {
    std::wstring wide = path_from_text(name).wstring();
    // This size counts the terminating null, while the second call returns the length without it,
    // so the resize below trims the extra character.
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    if (value.empty()) return std::nullopt;
    return path_text(fs::path(value));
}

void set_env(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(path_from_text(name).c_str(), path_from_text(value).c_str());
    // The C runtime keeps its own copy of the environment, which the call above does not update.
    _wputenv_s(path_from_text(name).c_str(), path_from_text(value).c_str());
}

void unset_env(const std::string& name) {
    SetEnvironmentVariableW(path_from_text(name).c_str(), nullptr);
    // An empty value makes the runtime remove the variable.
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
    // Ordinal comparison ignores case without depending on the user's language; -1 means the text
    // is null-terminated.
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

fs::path program_file() {
    std::vector<wchar_t> buffer(32768);
    DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return fs::path(std::wstring(buffer.data(), size));
}
fs::path resolve_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    // Links are followed in the part that exists; the rest is only normalized, so a folder not yet
    // created still resolves.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
    // A trailing separator would make "C:\\Backup\\" differ from "C:\\Backup".
    if (!resolved.has_filename() && resolved.has_relative_path()) {
        // A bare root such as "C:\" has no relative part and keeps its separator.
        resolved = resolved.parent_path();
    }
    return resolved;
}
std::string_view path_separators() {
    return "/\\";
}

fs::path state_folder() {
    if (auto local = env_text("LOCALAPPDATA"))
        return path_from_text(*local) / "Quorvel" / "Kestrabel";
    return home_folder() / "AppData" / "Local" / "Quorvel" / "Kestrabel";
}

}  // namespace kestrabel
