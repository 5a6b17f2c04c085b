/*
 * Starts the browser with two anonymous pipes at its descriptors 3 and 4 and carries messages over
 * them. A reader thread blocks in ReadFile and queues chunks under a mutex; receive moves them
 * into buffer_ on the caller's thread, where take_message looks for a complete message. wait_exit
 * is the one place that sets exited_, and kill, running and the destructor all go through it.
 * Shutdown has a fixed order: close the input, see the process gone, then join the reader, which
 * returns only when its pipe ends. The free functions identify a process by its id together with
 * its creation time.
 */
#include "driver/browser_process.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/paths.h"
#include "common/windows_handle.h"

namespace kestrabel {

// A handle of its own keeps the process object, so it never names another process.
struct ProcessReference {
    // Empty when the handle could not be duplicated; kill_browser_process then does nothing.
    WindowsHandle process;
};

// Chromium on Windows reads descriptors 3 and 4 too: the C runtime rebuilds them in the
// child from the handle block passed in STARTUPINFO.lpReserved2 (a count, one flag byte per
// descriptor, then one handle per descriptor). Anonymous pipes cannot wait with a limit, so
// a thread reads the browser's end and hands whole chunks over.
struct BrowserProcess::Native {
    std::shared_ptr<ProcessReference> reference;
    WindowsHandle process;
    WindowsHandle to_browser;
    WindowsHandle from_browser;
    DWORD pid = 0;
    std::thread reader;
    // Guards chunks and ended, the two fields that the reader thread and receive share.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> chunks;
    // Set once by the reader as its last act; chunks queued before it are still to be delivered.
    bool ended = false;
};

namespace {

// Quotes one word so that the child's C runtime splits it back unchanged. Backslashes are special
// only before a quote, so they are counted and written once the next character is known. An
// embedded quote after one backslash gets 1 * 2 + 1 = 3 backslashes before it; a backslash before
// an ordinary letter stays single. An empty word becomes a pair of quotes, as it would otherwise
// vanish from the command line.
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
    // Trailing backslashes are doubled, or the last one would escape the closing quote: a word
    // with a space that ends in one backslash ends in two before the quote.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// One anonymous pipe, both ends owned; the end given to the browser is inheritable.
struct Pipe {
    WindowsHandle read;
    WindowsHandle write;
};

// Both ends start out inheritable; the constructor takes that away again from the end it keeps.
Pipe make_pipe() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) {
        throw std::runtime_error("Could not create a pipe: " + windows_error_text(GetLastError()));
    }
    return {WindowsHandle(read), WindowsHandle(write)};
}

}  // namespace

BrowserProcess::BrowserProcess(const ProcessLaunch& launch) : native_(std::make_unique<Native>()) {
    Pipe to_browser = make_pipe();
    Pipe from_browser = make_pipe();
    // If the browser inherited our ends too, it would hold its own pipes open, and neither side
    // would see the other one close.
    SetHandleInformation(to_browser.write.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_browser.read.get(), HANDLE_FLAG_INHERIT, 0);

    constexpr int count = 5;
    constexpr unsigned char FOPEN = 0x01, FPIPE = 0x08;
    // With 4-byte int and 8-byte handles this is 4 + 5 + 40 = 49 bytes. Zero filling leaves
    // descriptors 0 to 2 without the open flag.
    std::vector<unsigned char> block(sizeof(int) + count + count * sizeof(HANDLE), 0);
    *reinterpret_cast<int*>(block.data()) = count;
    unsigned char* flags = block.data() + sizeof(int);
    HANDLE* handles = reinterpret_cast<HANDLE*>(flags + count);
    for (int fd = 0; fd < 3; ++fd)
        handles[fd] = INVALID_HANDLE_VALUE;
    flags[3] = FOPEN | FPIPE;
    handles[3] = to_browser.read.get();
    flags[4] = FOPEN | FPIPE;
    handles[4] = from_browser.write.get();

    // Only the two pipe ends may be inherited, whatever else this process holds.
    HANDLE inherited[2] = {to_browser.read.get(), from_browser.write.get()};
    SIZE_T size = 0;
    // This first call is expected to fail: it only reports the size that the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    // The list keeps a pointer to the inherited array instead of a copy, so the array must live
    // until the process is created.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    // The size of the extended structure, which must go together with EXTENDED_STARTUPINFO_PRESENT
    // below.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.cbReserved2 = static_cast<WORD>(block.size());
    startup.StartupInfo.lpReserved2 = block.data();
    startup.lpAttributeList = list;

    // The executable comes first because the child takes the first word as its program name. The
    // string is not const, since CreateProcessW may write into the buffer it is given.
    std::wstring command = quote_argument(launch.executable.wstring());
    for (const auto& word : launch.arguments) {
        command += L" " + quote_argument(path_from_text(word).wstring());
    }
    PROCESS_INFORMATION info{};
    // Handle inheritance has to be on for the handle list to work; the list then narrows it to the
    // two pipe ends.
    const BOOL started =
        CreateProcessW(launch.executable.c_str(), command.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                       &startup.StartupInfo, &info);
    // Read at once, before the clean-up call can overwrite it.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    if (!started) {
        throw std::runtime_error("Could not start " + path_text(launch.executable) + ": " +
                                 windows_error_text(error));
    }
    CloseHandle(info.hThread);
    native_->process.reset(info.hProcess);
    native_->reference = std::make_shared<ProcessReference>();
    HANDLE own = nullptr;
    // The duplicate carries the right to terminate and nothing else. It has its own lifetime, so a
    // holder of the reference can use it after this object has closed its handle.
    if (DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &own,
                        PROCESS_TERMINATE, FALSE, 0))
        native_->reference->process.reset(own);
    native_->pid = info.dwProcessId;
    native_->to_browser = std::move(to_browser.write);
    native_->from_browser = std::move(from_browser.read);
    // The browser's ends close when this returns, so that its exit ends the reader's ReadFile.
    Native* native = native_.get();
    // The raw pointer stays valid because the destructor joins this thread before native_ is
    // released.
    native_->reader = std::thread([native] {
        for (;;) {
            char chunk[65536];
            DWORD got = 0;
            const BOOL ok =
                ReadFile(native->from_browser.get(), chunk, sizeof chunk, &got, nullptr);
            // Locked only after ReadFile has returned, so a read that waits for data never holds
            // up receive.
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

// An exit already noticed skips the kill. Otherwise the process is checked once without waiting
// and ended if it still runs, so that its pipe end closes and the join below can return.
BrowserProcess::~BrowserProcess() {
    if (!exited_) {
        close_input();
        if (!wait_exit(std::chrono::milliseconds(0))) kill();
    }
    native_->to_browser.reset();
    if (native_->reader.joinable()) native_->reader.join();
}

// Ends each message with a zero byte, so "{}" goes out as 3 bytes. WriteFile may take fewer bytes
// than offered; the loop goes on from where it stopped.
void BrowserProcess::send(std::string_view message) {
    if (!native_->to_browser) throw std::runtime_error("The browser connection is closed.");
    std::string data(message);
    data.push_back('\0');
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        if (!WriteFile(native_->to_browser.get(), data.data() + done,
                       static_cast<DWORD>(data.size() - done), &wrote, nullptr)) {
            throw std::runtime_error("The browser closed its connection.");
        }
        done += wrote;
    }
}

// An empty result means either that the deadline passed or that the browser's pipe ended; at_end_
// tells the two apart.
std::optional<std::string> BrowserProcess::receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto message = take_message()) return message;
        if (at_end_) return std::nullopt;
        std::unique_lock lock(native_->mutex);
        // Each wait is cut to at most a second, so a very distant deadline never reaches the
        // system call as it is.
        const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        native_->arrived.wait_until(lock, std::min(deadline, soon),
                                    [&] { return !native_->chunks.empty() || native_->ended; });
        // The end counts only once the queue is empty, so data that arrived before the browser
        // closed is still handed over.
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
    native_->to_browser.reset();
}

// A limit of zero only looks, without waiting. Once the exit was seen, the answer comes from
// exited_.
bool BrowserProcess::wait_exit(std::chrono::milliseconds limit) {
    if (exited_) return true;
    if (WaitForSingleObject(native_->process.get(), static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
        return false;
    }
    exited_ = true;
    return true;
}

// TerminateProcess only starts the ending, so up to 10 seconds are spent waiting for it to finish.
void BrowserProcess::kill() {
    if (exited_) return;
    TerminateProcess(native_->process.get(), 1);
    wait_exit(std::chrono::milliseconds(10000));
}

bool BrowserProcess::running() {
    return !wait_exit(std::chrono::milliseconds(0));
}

long BrowserProcess::pid() const {
    return static_cast<long>(native_->pid);
}

// A process object outlives its process while handles to it are open, so opening it is not enough
// and the exit code is checked too. The creation time tells apart two processes that got the same
// id one after the other.
std::optional<HelperProcess> running_process(long pid) {
    const WindowsHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return std::nullopt;
    DWORD code = 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool alive = GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
    const bool timed = GetProcessTimes(process.get(), &created, &exited, &kernel, &user);
    if (!alive || !timed) return std::nullopt;
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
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
// Nothing to end, as browser_helpers finds none here.
void end_helpers(const std::vector<HelperProcess>&, std::chrono::milliseconds) {}

// Leaves exited_ alone: the owner learns of the end through its own wait_exit.
void kill_browser_process(const ProcessReference& process) {
    if (process.process) TerminateProcess(process.process.get(), 1);
}

std::shared_ptr<const ProcessReference> BrowserProcess::reference() const {
    return native_->reference;
}

}  // namespace kestrabel
