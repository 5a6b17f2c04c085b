#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starting a browser that speaks the DevTools protocol over a pair of pipes: the browser
// reads requests from its descriptor 3 and writes replies and events to its descriptor 4,
// each message JSON text ended by a NUL byte. No debugging port is ever opened: any local
// process could take over the signed-in session through one.

namespace kestrabel {

struct ProcessLaunch {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // without the program name
};

// The browser's process as another thread may end it: it always means that process, never one
// that was given its id after the browser ended and was reaped (a process descriptor on
// Linux, a process handle on Windows). Shared by the holder and whoever may end it at once.
struct ProcessReference;

class BrowserProcess {
public:
    // Starts the program; throws std::runtime_error when it cannot be started.
    explicit BrowserProcess(const ProcessLaunch& launch);
    // Kills a browser still running and reaps it.
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // Writes one message and its NUL terminator; throws std::runtime_error once the
    // browser no longer reads.
    void send(std::string_view message);

    // The next whole message, waiting at most until deadline; nothing when the deadline
    // passed or the browser closed its end (then at_end() is true).
    std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline);
    bool at_end() const { return at_end_; }

    // Closing our write end makes the browser shut down by itself.
    void close_input();
    // Whether the process ended within the limit (it is reaped then).
    bool wait_exit(std::chrono::milliseconds limit);
    void kill();
    bool running();
    long pid() const;
    std::shared_ptr<const ProcessReference> reference() const;

private:
    struct Native;
    std::unique_ptr<Native> native_;
    std::string buffer_;
    bool at_end_ = false;
    bool input_closed_ = false;
    bool exited_ = false;

    std::optional<std::string> take_message();
};

// A helper process of a browser (renderer, GPU, zygote...), or any process, known by id and
// start time so that a reused id is never mistaken for it.
struct HelperProcess {
    long pid = 0;
    unsigned long long start = 0;
};

// The process that runs with this id now; nothing when none does.
std::optional<HelperProcess> running_process(long pid);
// This program's own process.
std::optional<HelperProcess> this_process();
// Whether that very process (same id, same start time) still runs.
bool still_running(const HelperProcess& process);

// The browser's helpers: processes below pid, and processes whose command line carries
// marker (the profile folder), since helpers may outlive the browser for a moment. Empty
// where the platform ends them together with the browser. A pid of 0 searches by the marker
// alone (the browser was reaped and its id may belong to another process by now).
std::vector<HelperProcess> browser_helpers(long pid, const std::string& marker);

// Waits until every helper has ended (up to grace), then kills those still running.
void end_helpers(const std::vector<HelperProcess>& helpers, std::chrono::milliseconds grace);

// Kills a browser this program started, from any thread: for a user who wants out at once.
// The holder then finds the connection gone and closes as usual. Does nothing once the
// browser has ended.
void kill_browser_process(const ProcessReference& process);

}  // namespace kestrabel
