/*
 * Tells whether a stream is a terminal and how wide it is, and counts Ctrl-C through a signal
 * handler that finds the caller's counter by a shared atomic pointer.
 */
#include "cli/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrabel::cli {
namespace {

std::atomic<std::atomic<int>*> counted{nullptr};
// A handler may interrupt any code, so an atomic that used a lock could deadlock in it.
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free);

void count_interrupt(int) {
    if (std::atomic<int>* count = counted.load()) count->fetch_add(1);
}

void set_interrupt_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The driver's reads and waits go on undisturbed; the stop flag does the pausing.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

int terminal_columns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void watch_interrupts(std::atomic<int>& count) {
    counted.store(&count);
    set_interrupt_action(count_interrupt);
}

void unwatch_interrupts() {
    // Default action first, so no handler starts counting after the pointer is cleared.
    set_interrupt_action(SIG_DFL);
    counted.store(nullptr);
}

}  // namespace kestrabel::cli
