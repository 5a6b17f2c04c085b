#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace kestrabel {

// LOCALAPPDATA when set; on Windows otherwise home/AppData/Local, elsewhere the XDG state
// folder ($XDG_STATE_HOME or ~/.local/state); then Quorvel/Kestrabel. Only computes.
std::filesystem::path state_folder();

// Installed Chrome and Edge executables, in discovery order, each path once.
std::vector<std::filesystem::path> browser_paths();

// The settings folder HERE and its temporary folder TEMP, fixed once per process.
struct SettingsFolders {
    std::filesystem::path here;
    std::filesystem::path temp;
};

// Creates HERE and HERE/.tmp and points TEMP and TMP at the latter. The first call decides;
// later calls return the same folders. Throws FileSystemError.
const SettingsFolders& init_settings_folders();

// The text of the "Quorvel could not start" box: the error, a blank line, the log's path.
std::string start_failure_text(const std::string& error, const std::filesystem::path& log);

// A build folder marks itself with this file beside the program: there, settings stay next
// to the program; an installed program keeps them in the state folder.
inline constexpr const char* DEVELOPMENT_MARKER = "kestrabel-development-build";
bool is_packaged();

}  // namespace kestrabel
