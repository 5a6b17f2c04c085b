// The single-phase window's own program: start-up log, settings folder, the window.
#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/dialogs.h"
#include "app/downloader.h"
#include "app/startup.h"
#include "common/clock.h"
#include "workflow/controller.h"

namespace kestrabel::downloader {
namespace {
namespace fs = std::filesystem;

int run_window(QApplication& application, int argc, char** argv) {
    check_installation();  // an installed copy refuses to start with a changed or missing file
    const SettingsFolders& folders = init_settings_folders();
    QWidget root;
    App app(&root, folders.here);
    root.show();
    if (open_requested(argc, argv)) open_soon(app, &root);
    return application.exec();
}

int run(int argc, char** argv) {
    const std::optional<fs::path> log = open_startup_log();
    if (!log) return 1;
    std::printf("=== Kestrabel downloader %s starting %s ===\n", APP_VERSION,
                local_time_text().c_str());
    QApplication application(argc, argv);
    try {
        return run_window(application, argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Start-up failed: %s\n", failure.what());
        show_start_failure(failure.what(), *log);
        return 1;
    }
}

}  // namespace
}  // namespace kestrabel::downloader

int main(int argc, char** argv) {
    return kestrabel::downloader::run(argc, argv);
}
