#pragma once
#include <atomic>
#include <functional>
#include <thread>

#include "common/concurrency.h"

// Ctrl-C during a long command. The first sets the stop flag, so the run pauses at its next
// check exactly as the window's Pause does; the second asks to end at once. The handler only
// counts (all a signal handler may safely do); a thread of this object acts on the count.
namespace kestrabel::cli {

class InterruptWatch {
public:
    // first runs once after setting the stop flag, at_once once on the second Ctrl-C; both on
    // the watching thread.
    InterruptWatch(StopFlag& stop, std::function<void()> first, std::function<void()> at_once);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    void watch();

    StopFlag& stop_;
    std::function<void()> first_;
    std::function<void()> at_once_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace kestrabel::cli
