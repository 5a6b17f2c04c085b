#include "app/startup.h"

#include <algorithm>
#include <mutex>

#include "common/errors.h"
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;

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

std::vector<std::string> browser_relative_paths() {
    return {"Google/Chrome/Application/chrome.exe", "Microsoft/Edge/Application/msedge.exe"};
}

// Where Chrome, Edge and Chromium install themselves on Linux.
std::vector<fs::path> linux_browser_paths() {
    return {"/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge",
            "/usr/bin/google-chrome",    "/usr/bin/microsoft-edge",
            "/usr/bin/chromium",         "/usr/lib/chromium/chromium",
            "/snap/bin/chromium"};
}

void add_if_file(std::vector<fs::path>& found, const fs::path& candidate) {
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) return;
    if (std::find(found.begin(), found.end(), candidate) == found.end()) found.push_back(candidate);
}

fs::path create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        throw FileSystemError("Could not create the folder " + path_text(folder) + ": " +
                              (error ? error.message() : "a file stands in its place") + ".");
    }
    return folder;
}

}  // namespace

fs::path state_folder() {
    return local_data_folder() / "Quorvel" / "Kestrabel";
}

std::vector<fs::path> browser_paths() {
    std::vector<fs::path> found;
    for (const char* variable : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
        auto folder = env_text(variable);
        if (!folder) continue;
        for (const auto& relative : browser_relative_paths()) {
            add_if_file(found, path_from_text(*folder) / path_from_text(relative));
        }
    }
#ifndef _WIN32
    for (const auto& candidate : linux_browser_paths())
        add_if_file(found, candidate);
#endif
    return found;
}

std::string start_failure_text(const std::string& error, const fs::path& log) {
    return error + "\n\nStartup log: " + path_text(log);
}

bool is_packaged() {
    std::error_code error;
    return !fs::exists(program_folder() / DEVELOPMENT_MARKER, error);
}

const SettingsFolders& init_settings_folders() {
    static SettingsFolders folders;
    static std::once_flag once;
    std::call_once(once, [] {
        fs::path here = is_packaged() ? state_folder() : program_folder();
        create_folder(here);
        fs::path temp = create_folder(here / ".tmp");
        set_env("TEMP", path_text(temp));
        set_env("TMP", path_text(temp));
        folders = {here, temp};
    });
    return folders;
}

}  // namespace kestrabel
