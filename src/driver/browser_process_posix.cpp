#include "driver/browser_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/paths.h"

namespace kestrabel {

// Where the system offers process descriptors the kill goes through one; elsewhere the id is
// signalled only while the process is not reaped, which the lock makes sure of.
struct ProcessReference {
    pid_t pid = -1;
    int descriptor = -1;
    mutable std::mutex reaping;
    bool reaped = false;
    ~ProcessReference() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

struct BrowserProcess::Native {
    pid_t pid = -1;
    int to_browser = -1;
    int from_browser = -1;
    int status = 0;
    std::shared_ptr<ProcessReference> reference;
};

namespace {

// Taken while the process is our unreaped child, so it cannot name another process.
int process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}

// Resets the descriptor to -1, so closing twice is harmless and a later send() sees the closed
// state.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Runs between fork and exec: only async-signal-safe calls. The browser must see our
// pipe ends at exactly 3 and 4 and nothing else of ours: sockets of other libraries are
// not always close-on-exec and would leak into it.
[[noreturn]] void become_browser(char* const* argv, int browser_reads, int browser_writes,
                                 int report) {
    // A terminal's Ctrl-C goes to its whole foreground group; the browser must close only
    // when we close it, since a first Ctrl-C only pauses the run.
    ::setpgid(0, 0);
    // Our pipe ends may sit on 0-2 when this program was started with those closed: they are
    // moved out of the way before /dev/null takes the standard descriptors.
    const int reads = ::fcntl(browser_reads, F_DUPFD, 11);
    // A minimum of 11 keeps the copies clear of 3, 4 and 5. Were browser_writes itself 3, placing
    // the reading end on 3 would otherwise destroy it before it could be moved to 4.
    const int writes = ::fcntl(browser_writes, F_DUPFD, 11);
    const int reporter = ::fcntl(report, F_DUPFD_CLOEXEC, 11);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    int error = 0;
    // dup2 leaves the new descriptor without close-on-exec, so 3 and 4 survive execv. Descriptor 5
    // gets the flag through dup3: a successful execv closes it, and that is how the parent learns
    // of success.
    if (reads < 0 || writes < 0 || reporter < 0 || ::dup2(reads, 3) < 0 || ::dup2(writes, 4) < 0 ||
        ::dup3(reporter, 5, O_CLOEXEC) < 0) {
        error = errno;
    } else {
        // This also closes the copies made at 11 and above. On a kernel without close_range the
        // call fails and the loop closes descriptors 6 to 65535 one by one.
        if (::syscall(SYS_close_range, 6U, ~0U, 0U) != 0) {
            for (int fd = 6; fd < 65536; ++fd)
                ::close(fd);
        }
        ::execv(argv[0], argv);
        // Reached only when execv failed, since a successful execv does not return. The original
        // report descriptor may be closed by now, so the error goes out through 5.
        error = errno;
        report = 5;
    }
    // An int is far below the size up to which pipe writes are atomic, so the parent reads the
    // whole number or nothing.
    [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

BrowserProcess::BrowserProcess(const ProcessLaunch& launch) : native_(std::make_unique<Native>()) {
    // A browser that went away must surface as an error on our side, not kill us.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> words;
    words.push_back(path_text(launch.executable));
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int to_browser[2], from_browser[2], report[2];
    if (::pipe2(to_browser, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("Could not create a pipe: ") + std::strerror(errno));
    }
    if (::pipe2(from_browser, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(to_browser[0]);
        ::close(to_browser[1]);
        throw std::runtime_error(std::string("Could not create a pipe: ") + std::strerror(error));
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]})
            ::close(fd);
        throw std::runtime_error(std::string("Could not create a pipe: ") + std::strerror(error));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        become_browser(argv.data(), to_browser[0], from_browser[1], report[1]);
    }
    const int fork_error = errno;
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    ::close(report[1]);
    native_->to_browser = to_browser[1];
    native_->from_browser = from_browser[0];
    if (pid < 0) {
        ::close(report[0]);
        close_fd(native_->to_browser);
        close_fd(native_->from_browser);
        throw std::runtime_error(std::string("Could not start the browser: ") +
                                 std::strerror(fork_error));
    }
    native_->pid = pid;
    native_->reference = std::make_shared<ProcessReference>();
    native_->reference->pid = pid;
    native_->reference->descriptor = process_descriptor(pid);

    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        {
            std::lock_guard lock(native_->reference->reaping);
            ::waitpid(pid, &native_->status, 0);
            native_->reference->reaped = true;
        }
        exited_ = true;
        close_fd(native_->to_browser);
        close_fd(native_->from_browser);
        throw std::runtime_error("Could not start " + path_text(launch.executable) + ": " +
                                 std::strerror(child_error));
    }
    ::fcntl(native_->from_browser, F_SETFL, ::fcntl(native_->from_browser, F_GETFL) | O_NONBLOCK);
}

// A limit of zero checks once, so a browser still running at this point is killed. A caller who
// wants an orderly exit has to call close_input() and wait_exit() beforehand.
BrowserProcess::~BrowserProcess() {
    if (!exited_ && native_->pid > 0) {
        close_input();
        if (!wait_exit(std::chrono::milliseconds(0))) kill();
    }
    close_fd(native_->to_browser);
    close_fd(native_->from_browser);
}

// Blocks while the pipe is full. A message of 10 bytes goes out as 11 with its NUL; if write()
// takes 4, the next round sends the remaining 7 from offset 4.
void BrowserProcess::send(std::string_view message) {
    if (native_->to_browser < 0) throw std::runtime_error("The browser connection is closed.");
    std::string data(message);
    data.push_back('\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(native_->to_browser, data.data() + done, data.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("The browser closed its connection.");
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// An empty result means either that the deadline passed or that the stream ended; at_end_ tells
// the two apart. A message already buffered is returned even when the deadline has passed.
std::optional<std::string> BrowserProcess::receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto message = take_message()) return message;
        if (at_end_) return std::nullopt;
        // With 2500 ms left the poll lasts at most 1000 ms and the loop comes round again. With
        // -20 ms left it becomes 0, so the pipe is still looked at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Waits without end arrive as the largest deadline: look again every second.
        const long long wait = std::clamp<long long>(left.count(), 0, 1000);
        pollfd ready{native_->from_browser, POLLIN, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(wait));
        if (count < 0 && errno != EINTR) {
            at_end_ = true;
            return std::nullopt;
        }
        // poll() also counts a hang-up as ready, and read() then returns 0, which marks the end
        // below.
        if (count > 0) {
            char chunk[65536];
            const ssize_t got = ::read(native_->from_browser, chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            // The descriptor is non-blocking, so EAGAIN only means nothing is there yet. At the
            // end the loop goes round once more, so that a message still in buffer_ is delivered
            // before the end is reported.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) at_end_ = true;
            continue;
        }
        // left was measured before the poll, so giving up always follows a look at the pipe made
        // after the deadline.
        if (left.count() <= 0) return take_message();
    }
}

void BrowserProcess::close_input() {
    input_closed_ = true;
    close_fd(native_->to_browser);
}

bool BrowserProcess::wait_exit(std::chrono::milliseconds limit) {
    if (exited_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            // The reference learns of the reaping under its lock, before the id can be reused.
            std::lock_guard lock(native_->reference->reaping);
            const pid_t done = ::waitpid(native_->pid, &native_->status, WNOHANG);
            if (done == native_->pid || (done < 0 && errno == ECHILD)) {
                native_->reference->reaped = true;
                exited_ = true;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

// The signal reaches the browser process alone, not its helpers. The wait afterwards reaps it; if
// that takes longer than 10 seconds, exited_ stays false.
void BrowserProcess::kill() {
    if (exited_) return;
    ::kill(native_->pid, SIGKILL);
    wait_exit(std::chrono::milliseconds(10000));
}

// Not a pure query: when the browser has ended, this reaps it and sets exited_.
bool BrowserProcess::running() {
    return !wait_exit(std::chrono::milliseconds(0));
}

long BrowserProcess::pid() const {
    return native_->pid;
}

std::shared_ptr<const ProcessReference> BrowserProcess::reference() const {
    return native_->reference;
}

namespace {

struct ProcessStatus {
    long parent = 0;
    char state = '?';
    unsigned long long start = 0;
};

// Plain reads: a process may end between open and read, which the stream library reports
// by throwing. Any failure means the process is gone.
std::optional<std::string> read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // Opening can succeed and reading still fail when the process ends in between. Text read
        // so far is dropped, so callers never get half a file.
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Fields of /proc/<pid>/stat; the command name may hold spaces and parentheses, so the
// fields are counted from the last ')'.
std::optional<ProcessStatus> process_status(long pid) {
    const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    // Skips the parenthesis and the space after it: in "42 (my app) S 7" the last ')' is at 10, so
    // the fields start at 12 with "S 7".
    std::istringstream fields(text.substr(close + 2));
    ProcessStatus status;
    fields >> status.state >> status.parent;
    std::string skipped;
    // State and parent were fields 3 and 4; skipping 5 to 21 leaves the stream at 22, the start
    // time.
    for (int field = 5; field < 22 && fields >> skipped; ++field) {
    }
    fields >> status.start;
    if (!fields) return std::nullopt;
    return status;
}

}  // namespace

// A zombie (Z) still has its /proc entry until its parent reaps it, but it has ended and counts as
// gone.
std::optional<HelperProcess> running_process(long pid) {
    const auto status = process_status(pid);
    if (!status || status->state == 'Z' || status->state == 'X') return std::nullopt;
    return HelperProcess{pid, status->start};
}

std::optional<HelperProcess> this_process() {
    return running_process(static_cast<long>(::getpid()));
}

// Gathers helpers in two ways: by descent from pid, and by the marker in their command line. The
// second finds those whose chain of parents no longer leads to pid, as happens when a parent dies
// and its children are handed to another process.
std::vector<HelperProcess> browser_helpers(long pid, const std::string& marker) {
    std::map<long, ProcessStatus> all;
    std::vector<long> carrying_marker;
    std::error_code error;
    // Increments with an error code: the range-for form throws when /proc changes under it.
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const long id = std::strtol(name.c_str(), nullptr, 10);
        const auto status = process_status(id);
        if (!status) continue;
        all[id] = *status;
        const auto words = read_proc_file("/proc/" + name + "/cmdline");
        // An empty marker would be found in any text and so match unrelated processes.
        if (words && !marker.empty() && words->find(marker) != std::string::npos) {
            carrying_marker.push_back(id);
        }
    }
    std::set<long> found(carrying_marker.begin(), carrying_marker.end());
    // The map is ordered by id, not by descent, so one pass may not be enough. With pid 100, its
    // child 300 and that one's child 200, the first pass adds 300, the second adds 200 and the
    // third adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [id, status] : all) {
            if (((pid > 0 && status.parent == pid) || found.count(status.parent)) &&
                found.insert(id).second) {
                grew = true;
            }
        }
    }
    // The browser may carry the marker itself, but the result is meant for its helpers.
    found.erase(pid);
    std::vector<HelperProcess> helpers;
    for (long id : found) {
        if (auto status = all.find(id); status != all.end()) {
            helpers.push_back({id, status->second.start});
        }
    }
    return helpers;
}

void kill_browser_process(const ProcessReference& process) {
#ifdef SYS_pidfd_send_signal
    if (process.descriptor >= 0) {
        ::syscall(SYS_pidfd_send_signal, process.descriptor, SIGKILL, nullptr, 0);
        return;
    }
#endif
    std::lock_guard lock(process.reaping);
    if (!process.reaped && process.pid > 0) ::kill(process.pid, SIGKILL);
}

// Gives the helpers up to grace to leave by themselves, looking every 10 ms, and returns early
// once none is running. Each one is asked about again before its SIGKILL, as some may have ended
// during the wait.
void end_helpers(const std::vector<HelperProcess>& helpers, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto running = [&] { return std::any_of(helpers.begin(), helpers.end(), still_running); };
    while (running() && std::chrono::steady_clock::now() < deadline)
        ::usleep(10000);
    for (const auto& helper : helpers) {
        if (still_running(helper)) ::kill(static_cast<pid_t>(helper.pid), SIGKILL);
    }
}

}  // namespace kestrabel
