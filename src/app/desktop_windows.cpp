#include "app/desktop.h"

#include <QDesktopServices>
#include <QUrl>

#include <windows.h>
// io.h after windows.h, as the system's own headers expect.
#include <io.h>

#include "app/startup.h"
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

LONG WINAPI write_fault(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "Fatal fault 0x%08lx at %p.\n", info->ExceptionRecord->ExceptionCode,
                 info->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

const char* desktop_name() {
    return "Windows desktop ";
}

bool open_with_desktop(const QString& target) {
    return QDesktopServices::openUrl(target.startsWith("file:") ? QUrl(target)
                                                                : QUrl::fromLocalFile(target));
}

bool desktop_opens_csv_by_path() {
    return true;
}

bool redirect_output(std::FILE* file) {
    if (_dup2(_fileno(file), 1) != 0 || _dup2(_fileno(file), 2) != 0) return false;
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    return true;
}

// The folders Windows searches for the program's libraries: its own, then the system's.
std::vector<fs::path> code_folders() {
    std::vector<fs::path> folders{program_folder()};
    wchar_t buffer[MAX_PATH];
    const UINT system = GetSystemDirectoryW(buffer, MAX_PATH);
    if (system > 0 && system < MAX_PATH) folders.emplace_back(std::wstring(buffer, system));
    const UINT windows = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (windows > 0 && windows < MAX_PATH) folders.emplace_back(std::wstring(buffer, windows));
    return folders;
}

void install_fault_dump() {
    SetUnhandledExceptionFilter(write_fault);
}

// Windows ends a session through the window itself, not through signals.
void route_terminate_to_close(BackupApp&) {}

// Windows draws hidden windows without a screen of their own.
void use_offscreen_windows() {}

}  // namespace kestrabel
