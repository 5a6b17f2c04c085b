// Ending the browser from another thread (a second Ctrl-C) must reach the browser and nothing
// else: once the holder has reaped it, its id may already belong to another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "driver/browser_process.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;

// A child that waits to be ended, made with the id it is given when the system lets us
// choose the next id (as root on Linux); nothing when it does not or another took it.
std::optional<pid_t> child_with_id(pid_t wanted) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            if (!(last << (wanted - 1) << std::flush)) return std::nullopt;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        if (child == wanted) return child;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return std::nullopt;
}

TEST(ProcessReference, EndsTheRunningBrowserFromAnotherThread) {
    BrowserProcess process({"/bin/sleep", {"30"}});
    std::thread killer([reference = process.reference()] { kill_browser_process(*reference); });
    killer.join();
    EXPECT_TRUE(process.wait_exit(10s));
}

TEST(ProcessReference, NeverReachesAProcessThatTookTheIdOfAReapedBrowser) {
    auto reference = [] {
        BrowserProcess process({"/bin/sleep", {"30"}});
        auto kept = process.reference();
        process.kill();  // and reaped
        return std::make_pair(kept, pid_t(process.pid()));
    }();
    const std::optional<pid_t> other = child_with_id(reference.second);
    if (!other) GTEST_SKIP() << "this system does not let a test choose the next process id";
    kill_browser_process(*reference.first);
    // Signals arrive in order: had the kill reached it, the child would end by SIGKILL.
    ::kill(*other, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(*other, &status, 0), *other);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the process that took the browser's id was signalled";
}

}  // namespace
}  // namespace kestrabel
