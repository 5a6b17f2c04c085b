// The program's entry: state folder, start-up log, settings folder, the main window.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "app/backup_app.h"
#include "app/desktop.h"
#include "app/dialogs.h"
#include "app/self_test.h"
#include "app/startup.h"
#include "common/clock.h"
#include "common/paths.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

constexpr const char* BROWSER_FOUND =
    "Startup check: supported browser found. Choose your criteria, then open Adobe.";
constexpr const char* BROWSER_MISSING =
    "Install Google Chrome or Microsoft Edge from its official website before opening Adobe. "
    "This app will not install a browser.";

std::string desktop_line() {
    return std::string("This is the ") + desktop_name() +
           "application: nothing else has to be installed for it, and no setup step or "
           "automatic update runs.";
}

// The index of "--self-test" among the arguments, or 0 when it is absent.
int self_test_argument(int argc, char** argv) {
    // The search starts after the program's own name, which is why 0 is free to mean that the flag
    // is absent.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-test") == 0) return i;
    }
    return 0;
}

void run_self_test(int argc, char** argv, int at) {
    // The report path is the argument right after the flag, wherever the flag stands.
    if (at + 1 >= argc) {
        throw std::runtime_error("--self-test needs the path of the report to write.");
    }
    self_test(path_from_text(argv[at + 1]));
}

int run_window(QApplication& application, const fs::path& state) {
    // Comes before the settings folders and the window, so a damaged installation ends in run's
    // failure handler with no window created.
    check_installation();
    const SettingsFolders& folders = init_settings_folders();
    QWidget root;
    // Declared after root because it holds a pointer to it: locals are destroyed in reverse order,
    // so the app goes first.
    BackupApp app(&root, folders.here);
    route_terminate_to_close(app);
    root.show();
    const bool browser_found = !browser_paths().empty();
    app.log(desktop_line());
    app.log("Settings and startup log: " + path_text(state));
    if (browser_found) {
        app.log(BROWSER_FOUND);
    } else {
        app.poll();  // the window shows the start-up lines behind the warning
        // Shown from within the event loop: a close request before that loop runs would be
        // lost, leaving a process without a window.
        QTimer::singleShot(0, &root, [&root] {
            QMessageBox::warning(&root, "Chrome or Edge required", BROWSER_MISSING);
        });
    }
    application.exec();
    return 0;
}

int run(int argc, char** argv) {
    // The log opens before anything is printed, because the process's output, including the lines
    // below, ends up in it. Without a log there is nowhere to report to, so the program ends with
    // 1.
    const std::optional<fs::path> log = open_startup_log();
    if (!log) return 1;
    const fs::path state = log->parent_path();
    install_fault_dump();
    std::printf("=== Kestrabel %s starting %s ===\n", APP_VERSION, local_time_text().c_str());

    const int self_test_at = self_test_argument(argc, argv);
    // Must come before the QApplication, since Qt chooses its window platform when that object is
    // constructed.
    if (self_test_at) use_offscreen_windows();
    QApplication application(argc, argv);
    try {
        if (self_test_at) {
            run_self_test(argc, argv, self_test_at);
            std::printf("Self-test passed.\n");
            return 0;
        }
        // Errors from the installation check, the settings folders and the window's construction
        // all arrive at the handler below and make the exit code 1.
        return run_window(application, state);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Start-up failed (%s): %s\n", typeid(failure).name(), failure.what());
        // A self-test runs unattended, so its failure shows no box; the log and the exit code tell
        // of it.
        if (!self_test_at) show_start_failure(failure.what(), *log);
        return 1;
    }
}

}  // namespace
}  // namespace kestrabel

int main(int argc, char** argv) {
    return kestrabel::run(argc, argv);
}
