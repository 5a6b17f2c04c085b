#include "app/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA", "HOME", "XDG_STATE_HOME"}) {
            if (auto value = env_text(name)) saved.emplace_back(name, *value);
            unset_env(name);
        }
    }
    void TearDown() override {
        for (const char* name :
             {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA", "HOME", "XDG_STATE_HOME"}) {
            unset_env(name);
        }
        for (const auto& [name, value] : saved)
            set_env(name, value);
    }
    void make_file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "exe";
    }
    TempFolder temp_{"startup"};
    fs::path dir = temp_.path;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(Startup, StateFolderFollowsLocalAppDataElseTheStateHome) {
    set_env("LOCALAPPDATA", path_text(dir / "local"));
    EXPECT_EQ(state_folder(), dir / "local" / "Quorvel" / "Kestrabel");
    unset_env("LOCALAPPDATA");
    set_env("HOME", path_text(dir / "home"));
    EXPECT_EQ(state_folder(), dir / "home" / ".local" / "state" / "Quorvel" / "Kestrabel");
    set_env("XDG_STATE_HOME", path_text(dir / "xdg"));
    EXPECT_EQ(state_folder(), dir / "xdg" / "Quorvel" / "Kestrabel");
}

TEST_F(Startup, BrowserPathsInOrderWithoutDuplicates) {
    const fs::path programs = dir / "Program Files";
    make_file(programs / "Google/Chrome/Application/chrome.exe");
    make_file(programs / "Microsoft/Edge/Application/msedge.exe");
    make_file(dir / "local" / "Google/Chrome/Application/chrome.exe");
    fs::create_directories(dir / "empty" / "Microsoft/Edge/Application/msedge.exe");  // a folder
    set_env("PROGRAMFILES", path_text(programs));
    set_env("PROGRAMFILES(X86)", path_text(programs));  // the same folder on some systems
    set_env("LOCALAPPDATA", path_text(dir / "local"));
    std::vector<fs::path> found = browser_paths();
    std::vector<fs::path> windows_style(found.begin(),
                                        found.begin() + std::min<size_t>(3, found.size()));
    EXPECT_EQ(windows_style,
              (std::vector<fs::path>{programs / "Google/Chrome/Application/chrome.exe",
                                     programs / "Microsoft/Edge/Application/msedge.exe",
                                     dir / "local" / "Google/Chrome/Application/chrome.exe"}));
    for (const auto& path : found)
        EXPECT_EQ(std::count(found.begin(), found.end(), path), 1);
    set_env("PROGRAMFILES", path_text(dir / "empty"));
    unset_env("PROGRAMFILES(X86)");
    unset_env("LOCALAPPDATA");
    for (const auto& path : browser_paths()) {
        EXPECT_FALSE(is_inside(path, dir)) << "a folder named like the browser is no browser";
    }
}

TEST(StartFailure, TheBoxSaysWhatFailedAndWhereTheLogIs) {
    EXPECT_EQ(start_failure_text("Could not create the folder /x.", "/home/u/startup.log"),
              "Could not create the folder /x.\n\nStartup log: /home/u/startup.log");
}

// The real program, started as a user would, with its own state folder.
class Program : public Startup {
protected:
    fs::path copy_program() {
        // A copy without the build's marker behaves like an installed program.
        const fs::path built =
            path_from_text(*env_text("KESTRABEL_BINARY_DIR")) / "src/app/kestrabel";
        const fs::path copy = dir / "bin" / "kestrabel";
        fs::create_directories(copy.parent_path());
        fs::copy_file(built, copy);
        return copy;
    }
    pid_t start(const fs::path& program, std::vector<std::string> args = {}) {
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    fs::path log() const { return dir / "local" / "Quorvel" / "Kestrabel" / "startup.log"; }
    std::string log_text() const {
        std::error_code error;
        return fs::exists(log(), error) ? read_text_file(log()) : "";
    }
};

TEST_F(Program, ANormalCloseExitsWithZeroAndTheLogGrows) {
    const fs::path program = copy_program();
    const std::string ready =
        "Settings and startup log: " + path_text(dir / "local" / "Quorvel" / "Kestrabel");
    for (int run = 1; run <= 2; ++run) {
        const size_t before = log_text().size();
        pid_t child = start(program);
        bool started = false;
        for (int i = 0; i < 3000 && !started; ++i) {
            started = log_text().find(ready, before) != std::string::npos;
            if (!started) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(started) << log_text();
        ::kill(child, SIGTERM);  // the session asks the window to close
        EXPECT_EQ(wait_exit(child), 0) << log_text();
    }
    const std::string text = log_text();
    EXPECT_NE(text.find("Kit 0.7.0-preview. Running from: " + path_text(dir / "bin")),
              std::string::npos);
    EXPECT_NE(text.find("=== Kestrabel"), text.rfind("=== Kestrabel")) << "both runs are kept";
    // An installed program keeps its settings folder in the state folder.
    EXPECT_TRUE(fs::is_directory(dir / "local" / "Quorvel" / "Kestrabel" / ".tmp"));
}

TEST_F(Program, StartFailuresExitWithOne) {
    const fs::path program = copy_program();
    EXPECT_EQ(wait_exit(start(program, {"--self-test"})), 1);
    EXPECT_NE(log_text().find("Start-up failed"), std::string::npos) << log_text();

    // A file where the state folder must go: no log can be opened, so no dialog either.
    fs::remove_all(dir / "local");
    make_file(dir / "local" / "Quorvel");
    EXPECT_EQ(wait_exit(start(program)), 1);
}

TEST_F(Program, SettingsFolderAndTemporaryFolderOnceInitialised) {
    // A test program carries no development marker, so it counts as installed.
    ASSERT_FALSE(fs::exists(program_folder() / DEVELOPMENT_MARKER));
    set_env("LOCALAPPDATA", path_text(dir / "local"));
    const SettingsFolders& folders = init_settings_folders();
    const fs::path expected_here = dir / "local" / "Quorvel" / "Kestrabel";
    EXPECT_EQ(folders.here, expected_here);
    EXPECT_EQ(folders.temp, expected_here / ".tmp");
    EXPECT_TRUE(fs::is_directory(folders.temp));
    EXPECT_EQ(env_text("TEMP"), path_text(folders.temp));
    EXPECT_EQ(env_text("TMP"), path_text(folders.temp));
}

}  // namespace
}  // namespace kestrabel
