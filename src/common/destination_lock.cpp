#include "common/destination_lock.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/json_io.h"
#include "common/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view STATE = ".adobe-backup";

#ifdef _WIN32
using Handle = HANDLE;
const Handle NO_HANDLE = INVALID_HANDLE_VALUE;

// Far beyond the holder's text, so that a waiting run can still read who holds the lock:
// Windows keeps other handles from reading a locked range.
constexpr DWORD LOCK_OFFSET_HIGH = 1;

Handle open_lock_file(const fs::path& file) {
    Handle handle =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw FileSystemError("Could not open " + path_text(file) + ": " +
                              std::system_category().message(static_cast<int>(GetLastError())));
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(handle);
        throw FileSystemError("Refusing to use " + path_text(file) + ": it is a link.");
    }
    return handle;
}

bool try_lock(Handle handle) {
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

void write_holder(Handle handle, const std::string& text) {
    SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(handle);
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void close_lock_file(Handle handle) {
    CloseHandle(handle);  // the lock goes with the handle
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return "this computer";
    return path_text(fs::path(std::wstring(name, size)));
}
#else
using Handle = int;
const Handle NO_HANDLE = -1;

Handle open_lock_file(const fs::path& file) {
    // Never through a link: the lock file is written, and a link could point anywhere.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == ELOOP) {
            throw FileSystemError("Refusing to use " + path_text(file) + ": it is a link.");
        }
        throw FileSystemError("Could not open " + path_text(file) + ": " + std::strerror(errno));
    }
    return fd;
}

bool try_lock(Handle fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void write_holder(Handle fd, const std::string& text) {
    // Who holds the lock is only shown to a waiting run; a failed write changes nothing else.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    }
}

void close_lock_file(Handle fd) {
    ::close(fd);  // the lock goes with the last descriptor
}

long process_id() {
    return static_cast<long>(::getpid());
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "this computer";
    return name;
}
#endif

// Locks held by this process, by lock file: a second lock on the same file from the same
// process would otherwise refuse itself.
struct Held {
    Handle handle = NO_HANDLE;
    int count = 0;
};
std::mutex held_mutex;
std::map<std::string, Held> held;

std::string read_holder(const fs::path& file) {
    try {
        return read_text_file(file);
    } catch (const std::exception&) {
        return {};  // the holder may be writing it right now
    }
}

// The sentence a refused run shows, naming the run that holds the folder when it said who it is.
std::string refusal(const std::string& subject, const fs::path& file) {
    std::string who = "another Kestrabel run";
    try {
        const Json holder = parse_json(read_holder(file));
        who = holder.at("program").get<std::string>() + " (process " +
              std::to_string(holder.at("process").get<long>()) + " on " +
              holder.at("host").get<std::string>() + ", started " +
              holder.at("started").get<std::string>() + ")";
    } catch (const std::exception&) {
        // An empty or half-written record: the run is still named, only less precisely.
    }
    return subject + " is in use by " + who +
           ". Wait until that run finishes or close it, then try again.";
}

std::string holder_text(std::string_view program) {
    Json holder = Json::object();
    holder["program"] = std::string(program);
    holder["process"] = process_id();
    holder["host"] = host_name();
    holder["started"] = local_time_text();
    return dump_line(holder);
}

}  // namespace

RunLock::RunLock(const fs::path& file, const std::string& subject, std::string_view program) {
    fs::create_directories(file.parent_path());
    key_ = path_text(resolve_path(file));
    std::lock_guard guard(held_mutex);
    auto found = held.find(key_);
    if (found != held.end()) {
        ++found->second.count;
        return;
    }
    const Handle handle = open_lock_file(file);
    if (!try_lock(handle)) {
        close_lock_file(handle);
        throw DestinationInUse(refusal(subject, file));
    }
    write_holder(handle, holder_text(program));
    held[key_] = Held{handle, 1};
}

RunLock::~RunLock() {
    std::lock_guard guard(held_mutex);
    auto found = held.find(key_);
    if (found == held.end() || --found->second.count > 0) return;
    close_lock_file(found->second.handle);
    held.erase(found);
}

DestinationLock::DestinationLock(const fs::path& destination, std::string_view program)
    : lock_(destination / path_from_text(STATE) / path_from_text(RUN_LOCK_FILE),
            "The backup folder " + path_text(destination), program) {}

ProfileLock::ProfileLock(const fs::path& profile, std::string_view program)
    : lock_(profile / path_from_text(PROFILE_LOCK_FILE),
            "The browser profile folder " + path_text(profile), program) {}

std::string program_name() {
    return path_text(program_file().stem());
}

}  // namespace kestrabel
