#include "driver/browser_process.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/paths.h"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <sstream>
#endif

namespace kestrabel {

std::optional<std::string> BrowserProcess::take_message() {
    const auto end = buffer_.find('\0');
    if (end == std::string::npos) return std::nullopt;
    std::string message = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return message;
}

#ifndef _WIN32

struct BrowserProcess::Native {
    pid_t pid = -1;
    int to_browser = -1;
    int from_browser = -1;
    int status = 0;
};

namespace {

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
    const int writes = ::fcntl(browser_writes, F_DUPFD, 11);
    const int reporter = ::fcntl(report, F_DUPFD_CLOEXEC, 11);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    int error = 0;
    if (reads < 0 || writes < 0 || reporter < 0 || ::dup2(reads, 3) < 0 || ::dup2(writes, 4) < 0 ||
        ::dup3(reporter, 5, O_CLOEXEC) < 0) {
        error = errno;
    } else {
        if (::syscall(SYS_close_range, 6U, ~0U, 0U) != 0) {
            for (int fd = 6; fd < 65536; ++fd)
                ::close(fd);
        }
        ::execv(argv[0], argv);
        error = errno;
        report = 5;
    }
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

    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        ::waitpid(pid, &native_->status, 0);
        exited_ = true;
        close_fd(native_->to_browser);
        close_fd(native_->from_browser);
        throw std::runtime_error("Could not start " + path_text(launch.executable) + ": " +
                                 std::strerror(child_error));
    }
    ::fcntl(native_->from_browser, F_SETFL, ::fcntl(native_->from_browser, F_GETFL) | O_NONBLOCK);
}

BrowserProcess::~BrowserProcess() {
    if (!exited_ && native_->pid > 0) {
        close_input();
        if (!wait_exit(std::chrono::milliseconds(0))) kill();
    }
    close_fd(native_->to_browser);
    close_fd(native_->from_browser);
}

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

std::optional<std::string> BrowserProcess::receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto message = take_message()) return message;
        if (at_end_) return std::nullopt;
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
        if (count > 0) {
            char chunk[65536];
            const ssize_t got = ::read(native_->from_browser, chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) at_end_ = true;
            continue;
        }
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
        const pid_t done = ::waitpid(native_->pid, &native_->status, WNOHANG);
        if (done == native_->pid || (done < 0 && errno == ECHILD)) {
            exited_ = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

void BrowserProcess::kill() {
    if (exited_) return;
    ::kill(native_->pid, SIGKILL);
    wait_exit(std::chrono::milliseconds(10000));
}

bool BrowserProcess::running() {
    return !wait_exit(std::chrono::milliseconds(0));
}

long BrowserProcess::pid() const {
    return native_->pid;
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
    std::istringstream fields(text.substr(close + 2));
    ProcessStatus status;
    fields >> status.state >> status.parent;
    std::string skipped;
    for (int field = 5; field < 22 && fields >> skipped; ++field) {
    }
    fields >> status.start;
    if (!fields) return std::nullopt;
    return status;
}

}  // namespace

std::optional<HelperProcess> running_process(long pid) {
    const auto status = process_status(pid);
    if (!status || status->state == 'Z' || status->state == 'X') return std::nullopt;
    return HelperProcess{pid, status->start};
}

std::optional<HelperProcess> this_process() {
    return running_process(static_cast<long>(::getpid()));
}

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
        if (words && !marker.empty() && words->find(marker) != std::string::npos) {
            carrying_marker.push_back(id);
        }
    }
    std::set<long> found(carrying_marker.begin(), carrying_marker.end());
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [id, status] : all) {
            if (((pid > 0 && status.parent == pid) || found.count(status.parent)) &&
                found.insert(id).second) {
                grew = true;
            }
        }
    }
    found.erase(pid);
    std::vector<HelperProcess> helpers;
    for (long id : found) {
        if (auto status = all.find(id); status != all.end()) {
            helpers.push_back({id, status->second.start});
        }
    }
    return helpers;
}

// Not reaped yet by the thread that holds the browser, so the id cannot name another process.
void kill_browser_process(long pid) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void end_helpers(const std::vector<HelperProcess>& helpers, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto running = [&] { return std::any_of(helpers.begin(), helpers.end(), still_running); };
    while (running() && std::chrono::steady_clock::now() < deadline)
        ::usleep(10000);
    for (const auto& helper : helpers) {
        if (still_running(helper)) ::kill(static_cast<pid_t>(helper.pid), SIGKILL);
    }
}

#else  // _WIN32

// Chromium on Windows reads descriptors 3 and 4 too: the C runtime rebuilds them in the
// child from the handle block passed in STARTUPINFO.lpReserved2 (a count, one flag byte per
// descriptor, then one handle per descriptor). Anonymous pipes cannot wait with a limit, so
// a thread reads the browser's end and hands whole chunks over.
struct BrowserProcess::Native {
    HANDLE process = nullptr;
    HANDLE to_browser = nullptr;
    HANDLE from_browser = nullptr;
    DWORD pid = 0;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> chunks;
    bool ended = false;
};

namespace {

std::wstring quote_argument(const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::string windows_error_text(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result =
        text ? path_text(std::filesystem::path(text)) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

}  // namespace

BrowserProcess::BrowserProcess(const ProcessLaunch& launch) : native_(std::make_unique<Native>()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE browser_reads = nullptr, ours_writes = nullptr, ours_reads = nullptr,
           browser_writes = nullptr;
    if (!CreatePipe(&browser_reads, &ours_writes, &inheritable, 0) ||
        !CreatePipe(&ours_reads, &browser_writes, &inheritable, 0)) {
        throw std::runtime_error("Could not create a pipe: " + windows_error_text(GetLastError()));
    }
    SetHandleInformation(ours_writes, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ours_reads, HANDLE_FLAG_INHERIT, 0);

    constexpr int count = 5;
    constexpr unsigned char FOPEN = 0x01, FPIPE = 0x08;
    std::vector<unsigned char> block(sizeof(int) + count + count * sizeof(HANDLE), 0);
    *reinterpret_cast<int*>(block.data()) = count;
    unsigned char* flags = block.data() + sizeof(int);
    HANDLE* handles = reinterpret_cast<HANDLE*>(flags + count);
    for (int fd = 0; fd < 3; ++fd)
        handles[fd] = INVALID_HANDLE_VALUE;
    flags[3] = FOPEN | FPIPE;
    handles[3] = browser_reads;
    flags[4] = FOPEN | FPIPE;
    handles[4] = browser_writes;

    // Only the two pipe ends may be inherited, whatever else this process holds.
    HANDLE inherited[2] = {browser_reads, browser_writes};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.cbReserved2 = static_cast<WORD>(block.size());
    startup.StartupInfo.lpReserved2 = block.data();
    startup.lpAttributeList = list;

    std::wstring command = quote_argument(launch.executable.wstring());
    for (const auto& word : launch.arguments) {
        command += L" " + quote_argument(path_from_text(word).wstring());
    }
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(launch.executable.c_str(), command.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                       &startup.StartupInfo, &info);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(browser_reads);
    CloseHandle(browser_writes);
    if (!started) {
        CloseHandle(ours_writes);
        CloseHandle(ours_reads);
        throw std::runtime_error("Could not start " + path_text(launch.executable) + ": " +
                                 windows_error_text(error));
    }
    CloseHandle(info.hThread);
    native_->process = info.hProcess;
    native_->pid = info.dwProcessId;
    native_->to_browser = ours_writes;
    native_->from_browser = ours_reads;
    Native* native = native_.get();
    native_->reader = std::thread([native] {
        for (;;) {
            char chunk[65536];
            DWORD got = 0;
            const BOOL ok = ReadFile(native->from_browser, chunk, sizeof chunk, &got, nullptr);
            std::lock_guard lock(native->mutex);
            if (!ok || got == 0) {
                native->ended = true;
                native->arrived.notify_all();
                return;
            }
            native->chunks.emplace_back(chunk, got);
            native->arrived.notify_all();
        }
    });
}

BrowserProcess::~BrowserProcess() {
    if (!exited_) {
        close_input();
        if (!wait_exit(std::chrono::milliseconds(0))) kill();
    }
    if (native_->reader.joinable()) native_->reader.join();
    if (native_->from_browser) CloseHandle(native_->from_browser);
    if (native_->process) CloseHandle(native_->process);
}

void BrowserProcess::send(std::string_view message) {
    if (!native_->to_browser) throw std::runtime_error("The browser connection is closed.");
    std::string data(message);
    data.push_back('\0');
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        if (!WriteFile(native_->to_browser, data.data() + done,
                       static_cast<DWORD>(data.size() - done), &wrote, nullptr)) {
            throw std::runtime_error("The browser closed its connection.");
        }
        done += wrote;
    }
}

std::optional<std::string> BrowserProcess::receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto message = take_message()) return message;
        if (at_end_) return std::nullopt;
        std::unique_lock lock(native_->mutex);
        const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        native_->arrived.wait_until(lock, std::min(deadline, soon),
                                    [&] { return !native_->chunks.empty() || native_->ended; });
        if (native_->chunks.empty()) {
            if (native_->ended) {
                at_end_ = true;
                continue;
            }
            if (std::chrono::steady_clock::now() < deadline) continue;
            return std::nullopt;
        }
        while (!native_->chunks.empty()) {
            buffer_ += native_->chunks.front();
            native_->chunks.pop_front();
        }
    }
}

void BrowserProcess::close_input() {
    input_closed_ = true;
    if (native_->to_browser) CloseHandle(native_->to_browser);
    native_->to_browser = nullptr;
}

bool BrowserProcess::wait_exit(std::chrono::milliseconds limit) {
    if (exited_) return true;
    if (WaitForSingleObject(native_->process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return false;
    }
    exited_ = true;
    return true;
}

void BrowserProcess::kill() {
    if (exited_) return;
    TerminateProcess(native_->process, 1);
    wait_exit(std::chrono::milliseconds(10000));
}

bool BrowserProcess::running() {
    return !wait_exit(std::chrono::milliseconds(0));
}

long BrowserProcess::pid() const {
    return static_cast<long>(native_->pid);
}

std::optional<HelperProcess> running_process(long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return std::nullopt;
    DWORD code = 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    const bool timed = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    if (!alive || !timed) return std::nullopt;
    return HelperProcess{pid, (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                                  created.dwLowDateTime};
}

std::optional<HelperProcess> this_process() {
    return running_process(static_cast<long>(GetCurrentProcessId()));
}

// Chromium's helpers on Windows end with the browser process itself.
std::vector<HelperProcess> browser_helpers(long, const std::string&) {
    return {};
}
void end_helpers(const std::vector<HelperProcess>&, std::chrono::milliseconds) {}

void kill_browser_process(long pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process) return;
    TerminateProcess(process, 1);
    CloseHandle(process);
}

#endif

bool still_running(const HelperProcess& process) {
    const auto now = running_process(process.pid);
    return now && now->start == process.start;
}

}  // namespace kestrabel
