#include "app/desktop.h"

#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QWidget>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>

#include "app/backup_app.h"
#include "app/startup.h"
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

// Everything from here to install_fault_dump runs inside signal handlers of a broken process:
// only async-signal-safe calls, and backtrace only after install_fault_dump loaded its unwinder.

void write_text(const char* text) {
    (void)!::write(2, text, std::strlen(text));
}

void write_number(long value) {
    char digits[24];
    int at = sizeof digits;
    digits[--at] = '\0';
    do {
        digits[--at] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && at > 0);
    write_text(digits + at);
}

void write_own_stack() {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, 2);
}

pid_t own_thread() {
    return pid_t(::syscall(SYS_gettid));
}

// "1234 (QThread)": the thread's number and the name the system keeps for it.
void write_thread(pid_t thread) {
    write_number(thread);
    char path[64] = "/proc/self/task/";
    char number[24];
    int length = 0;
    for (long rest = thread; rest > 0 && length < 23; rest /= 10)
        number[length++] = char('0' + rest % 10);
    std::size_t at = std::strlen(path);
    while (length > 0)
        path[at++] = number[--length];
    std::memcpy(path + at, "/comm", 6);
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    char name[32];
    const ssize_t read = ::read(file, name, sizeof name - 1);
    ::close(file);
    if (read <= 0) return;
    name[read] = '\0';
    if (char* end = std::strchr(name, '\n')) *end = '\0';
    write_text(" (");
    write_text(name);
    write_text(")");
}

// Each other thread writes its own stack when signalled, one at a time: the handler knows
// only its own stack. A thread that answers after its turn has passed writes nothing, so that
// stacks never mix.
int stack_signal = 0;
std::atomic<pid_t> stack_asked{0};
std::atomic<pid_t> stack_written{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "used inside signal handlers");

void write_stack_when_asked(int) {
    const int saved = errno;
    const pid_t self = own_thread();
    if (stack_asked.load() == self) {
        write_own_stack();
        stack_written.store(self);
    }
    errno = saved;
}

// A thread that blocks the signal or is stuck in the system does not hold up the dump.
constexpr int STACK_WAIT_STEPS = 200;
constexpr long STACK_WAIT_STEP_NANOSECONDS = 5'000'000;  // 200 × 5 ms: one second a thread

void write_stack_of(pid_t thread) {
    write_text("\nCall stack of thread ");
    write_thread(thread);
    write_text(":\n");
    stack_written.store(0);
    stack_asked.store(thread);
    if (::syscall(SYS_tgkill, ::getpid(), thread, stack_signal) != 0) {
        write_text("(the thread had ended)\n");
        return;
    }
    for (int step = 0; step < STACK_WAIT_STEPS && stack_written.load() != thread; ++step) {
        timespec pause{0, STACK_WAIT_STEP_NANOSECONDS};
        ::nanosleep(&pause, nullptr);
    }
    if (stack_written.load() != thread) write_text("(the thread did not answer within a second)\n");
    stack_asked.store(0);
}

constexpr int MOST_THREADS = 512;

void write_other_stacks(pid_t self) {
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        write_text("\nThe other threads could not be listed.\n");
        return;
    }
    int written = 0;
    alignas(dirent64) char buffer[4096];
    for (ssize_t size; (size = ::getdents64(tasks, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            long thread = 0;
            for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c)
                thread = thread * 10 + (*c - '0');
            if (thread <= 0 || thread == self) continue;
            if (++written > MOST_THREADS) {
                write_text("\nMore threads were not written.\n");
                ::close(tasks);
                return;
            }
            write_stack_of(pid_t(thread));
        }
    }
    ::close(tasks);
}

void write_fault(int signal_number) {
    const pid_t self = own_thread();
    write_text("\nFatal fault: ");
    write_text(strsignal(signal_number));
    write_text(". Call stack of the faulting thread ");
    write_thread(self);
    write_text(":\n");
    write_own_stack();
    write_other_stacks(self);
    write_text("\nEnd of the fault's call stacks.\n");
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
    // Far from the real-time signals the C library keeps for itself, and unused by Qt.
    stack_signal = SIGRTMIN + 7;
    struct sigaction asked {};
    asked.sa_handler = write_stack_when_asked;
    asked.sa_flags = SA_RESTART;
    ::sigaction(stack_signal, &asked, nullptr);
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
