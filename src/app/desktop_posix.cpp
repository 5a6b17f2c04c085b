#include "app/desktop.h"

#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QWidget>

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string_view>

#include "app/backup_app.h"
#include "app/startup.h"
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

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

// A desktop session ending sends SIGTERM: treat it like the window's close button.
int terminate_pipe[2] = {-1, -1};

void note_terminate(int) {
    char byte = 1;
    (void)!::write(terminate_pipe[1], &byte, 1);
}

}  // namespace

const char* desktop_name() {
    return "Linux desktop ";
}

bool open_with_desktop(const QString& target) {
    // The desktop's own opener, as a process of its own: no shell ever reads the name.
    return QProcess::startDetached("xdg-open", {target});
}

bool desktop_opens_csv_by_path() {
    return false;
}

bool redirect_output(std::FILE* file) {
    return ::dup2(::fileno(file), 1) >= 0 && ::dup2(::fileno(file), 2) >= 0;
}

std::vector<fs::path> code_folders() {
    std::vector<fs::path> folders{program_folder()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& found = *static_cast<std::vector<fs::path>*>(data);
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            // The program itself has no name here, the kernel's helper no folder.
            if (name.find('/') == std::string_view::npos) return 0;
            const fs::path folder = fs::path(name).parent_path().lexically_normal();
            if (std::find(found.begin(), found.end(), folder) == found.end()) {
                found.push_back(folder);
            }
            return 0;
        },
        &folders);
    return folders;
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

void use_offscreen_windows() {
    if (!env_text("QT_QPA_PLATFORM")) set_env("QT_QPA_PLATFORM", "offscreen");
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

}  // namespace kestrabel
