#pragma once
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "store/storage.h"
#include "temp_folder.h"

namespace kestrabel {

// Clears the variables the start-up reads and restores them afterwards.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : VARIABLES) {
            if (auto value = env_text(name)) saved.emplace_back(name, *value);
            unset_env(name);
        }
    }
    void TearDown() override {
        for (const char* name : VARIABLES)
            unset_env(name);
        for (const auto& [name, value] : saved)
            set_env(name, value);
    }
    void make_file(const std::filesystem::path& path, const std::string& text = "exe") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static constexpr const char* VARIABLES[] = {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA",
                                                "HOME", "XDG_STATE_HOME"};
    TempFolder temp_{"startup"};
    std::filesystem::path dir = temp_.path;
    std::vector<std::pair<std::string, std::string>> saved;
};

// In a child process about to run the program: a mount namespace of its own in which every
// installed browser is an empty device, so the program finds none. Needs root.
inline bool hide_installed_browsers() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto& browser : browser_paths()) {
        if (::mount("/dev/null", browser.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return browser_paths().empty();
}

// Whether hide_installed_browsers works here, tried in a child.
inline bool can_hide_browsers() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(hide_installed_browsers() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The real program, installed as `cmake --install` would lay it out (dir/bin/kestrabel and
// its list of files) and started as a user would, with its own state folder.
class Program : public Startup {
protected:
    std::filesystem::path install_program() {
        namespace fs = std::filesystem;
        // A copy without the build's marker behaves like an installed program.
        const fs::path built =
            path_from_text(*env_text("KESTRABEL_BINARY_DIR")) / "src/app/kestrabel";
        const fs::path copy = dir / "bin" / "kestrabel";
        fs::create_directories(copy.parent_path());
        fs::copy_file(built, copy);
        make_file(dir / "share/kestrabel/installation.sha256", digest(copy) + "  bin/kestrabel\n");
        return copy;
    }
    // environment: NAME=value texts added to the program's environment.
    pid_t start(const std::filesystem::path& program, std::vector<std::string> args = {},
                std::vector<std::string> environment = {}, bool without_browsers = false) {
        pid_t child = ::fork();
        if (child == 0) {
            if (without_browsers && !hide_installed_browsers()) ::_exit(126);
            ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            for (auto& setting : environment)
                ::putenv(setting.data());
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        return child;
    }
    int wait_exit(pid_t child) {
        using namespace std::chrono_literals;
        int status = 0;
        for (int i = 0; i < 6000; ++i) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    std::filesystem::path log() const {
        return dir / "local" / "Quorvel" / "Kestrabel" / "startup.log";
    }
    std::string log_text() const {
        std::error_code error;
        return std::filesystem::exists(log(), error) ? read_text_file(log()) : "";
    }
};

}  // namespace kestrabel
