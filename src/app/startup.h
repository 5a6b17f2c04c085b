#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"

namespace kestrabel {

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

// Sends everything the process prints to stdout and stderr to the end of `log`, line by
// line (stderr unbuffered); false when the file cannot be opened.
bool send_output_to(const std::filesystem::path& log);

// Creates the state folder and sends the process's output to its "startup.log"; the log's
// path, or nothing when either cannot be done.
std::optional<std::filesystem::path> open_startup_log();

// The text of the "Quorvel could not start" box: the error, a blank line, the log's path.
std::string start_failure_text(const std::string& error, const std::filesystem::path& log);

// A build folder marks itself with this file beside the program: there, settings stay next
// to the program; an installed program keeps them in the state folder.
inline constexpr const char* DEVELOPMENT_MARKER = "kestrabel-development-build";
bool is_packaged();

// Written by `cmake --install`: one line per installed file, its SHA-256 as 64 lowercase
// hexadecimal digits, two spaces and its path relative to the installation folder.
inline constexpr const char* INSTALLATION_MANIFEST = "share/kestrabel/installation.sha256";

// The folder the program is installed in: the parent of the program's own folder ("bin").
std::filesystem::path installation_folder();

// Checks every file the installation manifest under `installation` lists; returns how many.
// Throws std::runtime_error naming the first file that is missing or changed, or saying
// that the manifest itself is missing or damaged. Files it does not list do not matter.
std::size_t verify_installation(const std::filesystem::path& installation);

// The start-up's check: nothing in a build folder (0 files), the installation otherwise.
std::size_t check_installation();

// For the self-test report: the compiler and C++ library the program was built with, the
// TLS library's version banner, and the folders the process loads its code from, in the
// order the loader took them.
std::string runtime_version();
std::string tls_version();
std::vector<std::filesystem::path> code_folders();

}  // namespace kestrabel
