#include "app/desktop.h"

#include <QDesktopServices>
#include <QUrl>

#include <windows.h>
// These after windows.h, as the system's own headers expect.
#include <dbghelp.h>
#include <io.h>
#include <tlhelp32.h>

#include "app/startup.h"
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

constexpr int MOST_FRAMES = 128;

struct Frames {
    DWORD64 addresses[MOST_FRAMES];
    int count = 0;
};

// Walks the stack from the given state without writing anything: another thread may be held
// while this runs, and it may hold the lock of the output stream or of the heap.
void walk_stack(HANDLE thread, CONTEXT context, Frames& frames) {
    STACKFRAME64 frame{};
#if defined(_M_ARM64) || defined(__aarch64__)
    const DWORD machine = IMAGE_FILE_MACHINE_ARM64;
    frame.AddrPC.Offset = context.Pc;
    frame.AddrFrame.Offset = context.Fp;
    frame.AddrStack.Offset = context.Sp;
#else
    const DWORD machine = IMAGE_FILE_MACHINE_AMD64;
    frame.AddrPC.Offset = context.Rip;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrStack.Offset = context.Rsp;
#endif
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Mode = AddrModeFlat;
    while (frames.count < MOST_FRAMES &&
           StackWalk64(machine, GetCurrentProcess(), thread, &frame, &context, nullptr,
                       SymFunctionTableAccess64, SymGetModuleBase64, nullptr) &&
           frame.AddrPC.Offset != 0) {
        frames.addresses[frames.count++] = frame.AddrPC.Offset;
    }
}

// "module!function+0x1a", or "module+0x1234" where no symbol is known.
void write_frames(const Frames& frames) {
    const HANDLE process = GetCurrentProcess();
    for (int i = 0; i < frames.count; ++i) {
        const DWORD64 address = frames.addresses[i];
        char module[MAX_PATH] = "?";
        HMODULE base = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(address), &base)) {
            GetModuleFileNameA(base, module, MAX_PATH);
        }
        alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
        auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = 255;
        DWORD64 offset = 0;
        if (SymFromAddr(process, address, &offset, symbol)) {
            std::fprintf(stderr, "%s!%s+0x%llx\n", module, symbol->Name,
                         static_cast<unsigned long long>(offset));
        } else {
            std::fprintf(
                stderr, "%s+0x%llx\n", module,
                static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(base)));
        }
    }
}

// Each other thread is held only while its stack is walked, then let go before anything is
// written.
void write_other_stacks(DWORD self) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "\nThe other threads could not be listed.\n");
        return;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == self)
            continue;
        std::fprintf(stderr, "\nCall stack of thread %lu:\n", entry.th32ThreadID);
        const HANDLE thread =
            OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                       entry.th32ThreadID);
        if (!thread) {
            std::fprintf(stderr, "(the thread could not be opened)\n");
            continue;
        }
        Frames frames;
        bool read = false;
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            CONTEXT context{};
            context.ContextFlags = CONTEXT_FULL;
            read = GetThreadContext(thread, &context);
            if (read) walk_stack(thread, context, frames);
            ResumeThread(thread);
        }
        CloseHandle(thread);
        if (read) {
            write_frames(frames);
        } else {
            std::fprintf(stderr, "(the thread's state could not be read)\n");
        }
    }
    CloseHandle(snapshot);
}

LONG WINAPI write_fault(EXCEPTION_POINTERS* info) {
    const DWORD self = GetCurrentThreadId();
    std::fprintf(stderr, "\nFatal fault 0x%08lx at %p. Call stack of the faulting thread %lu:\n",
                 info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
                 self);
    Frames frames;
    walk_stack(GetCurrentThread(), *info->ContextRecord, frames);
    write_frames(frames);
    write_other_stacks(self);
    std::fprintf(stderr, "\nEnd of the fault's call stacks.\n");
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
    // Symbols are loaded now, not in a broken process; modules loaded later are read lazily.
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    SymInitialize(GetCurrentProcess(), nullptr, TRUE);
    SetUnhandledExceptionFilter(write_fault);
}

// Windows ends a session through the window itself, not through signals.
void route_terminate_to_close(BackupApp&) {}

// Windows draws hidden windows without a screen of their own.
void use_offscreen_windows() {}

}  // namespace kestrabel
