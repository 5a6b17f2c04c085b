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
#include "app/dialogs.h"
#include "app/self_test.h"
#include "app/startup.h"
#include "common/clock.h"
#include "common/paths.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>
#endif

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

constexpr const char* BROWSER_FOUND =
    "Startup check: supported browser found. Choose your criteria, then open Adobe.";
constexpr const char* BROWSER_MISSING =
    "Install Google Chrome or Microsoft Edge from its official website before opening Adobe. "
    "This app will not install a browser.";

#ifdef _WIN32
constexpr const char* DESKTOP_LINE =
    "This is the Windows desktop application: nothing else has to be installed for it, and no "
    "setup step or automatic update runs.";

LONG WINAPI write_fault(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "Fatal fault 0x%08lx at %p.\n", info->ExceptionRecord->ExceptionCode,
                 info->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    return EXCEPTION_CONTINUE_SEARCH;
}

void install_fault_dump() {
    SetUnhandledExceptionFilter(write_fault);
}

void route_terminate_to_close(BackupApp&) {}

// Windows draws hidden windows without a screen of their own.
void use_offscreen_windows() {}
#else
constexpr const char* DESKTOP_LINE =
    "This is the Linux desktop application: nothing else has to be installed for it, and no "
    "setup step or automatic update runs.";

// Only async-signal-safe calls: the process is already broken.
void write_fault(int signal_number) {
    const char* name = strsignal(signal_number);
    const char header[] = "\nFatal fault: ";
    (void)!::write(2, header, sizeof header - 1);
    (void)!::write(2, name, std::strlen(name));
    const char trailer[] = ". Call stack of the faulting thread:\n";
    (void)!::write(2, trailer, sizeof trailer - 1);
    void* frames[128];
    int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, 2);
    ::raise(signal_number);  // the handler was reset: this ends the process as the fault would
}

void install_fault_dump() {
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
    struct sigaction action {};
    action.sa_handler = write_fault;
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

// The self-test may run where no display is: its hidden window needs none.
void use_offscreen_windows() {
    if (!env_text("QT_QPA_PLATFORM")) set_env("QT_QPA_PLATFORM", "offscreen");
}

// A desktop session ending sends SIGTERM: treat it like the window's close button.
int terminate_pipe[2] = {-1, -1};

void note_terminate(int) {
    char byte = 1;
    (void)!::write(terminate_pipe[1], &byte, 1);
}

void route_terminate_to_close(BackupApp& app) {
    if (::pipe2(terminate_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(terminate_pipe[0], QSocketNotifier::Read, app.window());
    QObject::connect(notifier, &QSocketNotifier::activated, [&app] {
        char buffer[16];
        while (::read(terminate_pipe[0], buffer, sizeof buffer) > 0) {
        }
        app.close();
    });
    struct sigaction action {};
    action.sa_handler = note_terminate;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
#endif

// The index of "--self-test" among the arguments, or 0 when it is absent.
int self_test_argument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-test") == 0) return i;
    }
    return 0;
}

void run_self_test(int argc, char** argv, int at) {
    if (at + 1 >= argc) {
        throw std::runtime_error("--self-test needs the path of the report to write.");
    }
    self_test(path_from_text(argv[at + 1]));
}

int run_window(QApplication& application, const fs::path& state) {
    check_installation();
    const SettingsFolders& folders = init_settings_folders();
    QWidget root;
    BackupApp app(&root, folders.here);
    route_terminate_to_close(app);
    root.show();
    const bool browser_found = !browser_paths().empty();
    app.log(DESKTOP_LINE);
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
    const std::optional<fs::path> log = open_startup_log();
    if (!log) return 1;
    const fs::path state = log->parent_path();
    install_fault_dump();
    std::printf("=== Kestrabel %s starting %s ===\n", APP_VERSION, local_time_text().c_str());

    const int self_test_at = self_test_argument(argc, argv);
    if (self_test_at) use_offscreen_windows();
    QApplication application(argc, argv);
    try {
        if (self_test_at) {
            run_self_test(argc, argv, self_test_at);
            std::printf("Self-test passed.\n");
            return 0;
        }
        return run_window(application, state);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Start-up failed (%s): %s\n", typeid(failure).name(), failure.what());
        if (!self_test_at) show_start_failure(failure.what(), *log);
        return 1;
    }
}

}  // namespace
}  // namespace kestrabel

int main(int argc, char** argv) {
    return kestrabel::run(argc, argv);
}
