/*
 * Answers the same console questions through the Windows API and counts interrupts in a handler
 * that reaches the caller's counter by a shared atomic pointer.
 */
#include "cli/terminal.h"

#include <windows.h>
// io.h after windows.h, as the system's own headers expect.
#include <io.h>

namespace kestrabel::cli {
namespace {

std::atomic<std::atomic<int>*> counted{nullptr};

// Windows calls this on a separate thread. TRUE keeps the default handler from ending the process;
// FALSE passes other events on.
BOOL WINAPI count_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (std::atomic<int>* count = counted.load()) count->fetch_add(1);
    return TRUE;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

int terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!GetConsoleScreenBufferInfo(handle, &info)) return 0;
    // Both edges are inclusive: 0 to 119 makes 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void watch_interrupts(std::atomic<int>& count) {
    counted.store(&count);
    SetConsoleCtrlHandler(count_interrupt, TRUE);
}

void unwatch_interrupts() {
    SetConsoleCtrlHandler(count_interrupt, FALSE);
    counted.store(nullptr);
}

}  // namespace kestrabel::cli
