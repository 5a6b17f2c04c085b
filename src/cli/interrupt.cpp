/*
 * Carries Ctrl-C from a process-wide counter to ordinary code: a thread polls the count every 50
 * ms and runs the callbacks.
 */
#include "cli/interrupt.h"

#include <chrono>

#include "cli/terminal.h"

namespace kestrabel::cli {
namespace {

// Lock-free, so a signal handler may touch it.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

InterruptWatch::InterruptWatch(StopFlag& stop, std::function<void()> first,
                               std::function<void()> at_once)
    : stop_(stop), first_(std::move(first)), at_once_(std::move(at_once)) {
    // Reset before the handler is installed, so presses counted during an earlier watch do not
    // stop this run.
    interrupts.store(0);
    watch_interrupts(interrupts);
    thread_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() {
    ending_.store(true);
    thread_.join();
    unwatch_interrupts();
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
        // Deliberately not an else: two presses within one sleep run both steps in the same pass,
        // the first one first.
        if (seen >= 2) {
            if (at_once_) at_once_();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace kestrabel::cli
