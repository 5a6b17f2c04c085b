#include "cli/interrupt.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace kestrabel::cli {
namespace {

// Lock-free, so the handler may touch it.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

#ifdef _WIN32
BOOL WINAPI count_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupts.fetch_add(1);
    return TRUE;
}

void install_handler() {
    SetConsoleCtrlHandler(count_interrupt, TRUE);
}

void remove_handler() {
    SetConsoleCtrlHandler(count_interrupt, FALSE);
}
#else
void count_interrupt(int) {
    interrupts.fetch_add(1);
}

void set_interrupt_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The driver's reads and waits go on undisturbed; the stop flag does the pausing.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

void install_handler() {
    set_interrupt_action(count_interrupt);
}

void remove_handler() {
    set_interrupt_action(SIG_DFL);
}
#endif

}  // namespace

InterruptWatch::InterruptWatch(StopFlag& stop, std::function<void()> first,
                               std::function<void()> at_once)
    : stop_(stop), first_(std::move(first)), at_once_(std::move(at_once)) {
    interrupts.store(0);
    install_handler();
    thread_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() {
    ending_.store(true);
    thread_.join();
    remove_handler();
}

void InterruptWatch::watch() {
    int acted = 0;
    while (!ending_.load()) {
        const int seen = interrupts.load();
        if (seen >= 1 && acted == 0) {
            acted = 1;
            stop_.set();
            if (first_) first_();
        }
        if (seen >= 2) {
            if (at_once_) at_once_();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace kestrabel::cli
