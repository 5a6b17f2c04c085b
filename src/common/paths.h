#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrabel {

// The folder in each destination that holds the backup's own records.
inline constexpr std::string_view STATE_FOLDER = ".adobe-backup";

// UTF-8 text of a path, and a path from UTF-8 text (Windows paths are UTF-16 inside).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

// An environment variable's value, or nothing when it is unset or empty.
std::optional<std::string> env_text(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The user's home folder (USERPROFILE on Windows, HOME elsewhere).
std::filesystem::path home_folder();

// LOCALAPPDATA when set; on Windows otherwise home/AppData/Local, elsewhere the XDG state
// folder ($XDG_STATE_HOME or ~/.local/state); then Quorvel/Kestrabel. Only computes.
std::filesystem::path state_folder();

// The characters that end a name in a path given as text: "/", and on Windows "\" too.
std::string_view path_separators();

// "~" or "~/..." at the start becomes the home folder.
std::filesystem::path expand_user(std::string_view text);

// Absolute, symbolic links followed, "." and ".." removed; the path need not exist.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether two paths name the same place as the platform compares them (Windows: without
// regard to letter case; elsewhere exactly). Both should be resolved first.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether inner is base itself or lies below it, both resolved, compared as the platform does.
bool is_inside(const std::filesystem::path& inner, const std::filesystem::path& base);

// The folder that holds the running program.
std::filesystem::path program_folder();
// The running program's own file.
std::filesystem::path program_file();

}  // namespace kestrabel
