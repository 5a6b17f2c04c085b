/*
 * Writes files, moves them into place and manages lock files through the Windows API, and answers
 * a few system questions such as the time fields and the host name. write_durably and
 * open_for_writing both get their handle from open_plain, which refuses links and anything but a
 * plain disk file before a byte is written. Failures of the file calls mostly pass through
 * fail_last_error or fail_code, which throw DiskFull for a full disk and FileSystemError
 * otherwise. A lock is used in order: open_lock_file, then try_lock, with write_holder and
 * read_holder working on the same open file, and close_lock_file last.
 */
#include "common/system_files.h"

// bcrypt.h needs the types of windows.h first.
#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/windows_handle.h"

namespace kestrabel {
namespace fs = std::filesystem;

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the text and store its address in
// the pointer, hence the cast of &text and the LocalFree below. FORMAT_MESSAGE_IGNORE_INSERTS
// leaves placeholders such as %1 alone, since no arguments are passed for them. A code the system
// has no text for leaves the pointer null and gives "error " and the number.
std::string windows_error_text(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = text ? path_text(fs::path(text)) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    // Trims the closing full stop as well as the line break, so "Access is denied.\r\n" becomes
    // "Access is denied" and fits into a longer message.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    return result;
}

namespace system_files {
namespace {

// Takes the code as an argument, so a caller that must make other Windows calls first can save the
// error and still report it.
[[noreturn]] void fail_code(const std::string& what, const fs::path& path, DWORD code) {
    const std::string text = what + " " + path_text(path) + ": " + windows_error_text(code);
    if (system_disk_full(std::error_code(static_cast<int>(code), std::system_category()))) {
        throw DiskFull(text);
    }
    throw FileSystemError(text);
}

[[noreturn]] void refuse_link(const fs::path& path) {
    throw FileSystemError("Refusing to write " + path_text(path) +
                          ": it is a link or not a plain file.");
}

}  // namespace

// GetLastError holds only the latest failure on this thread, so call this directly after the
// failed call, with no other Windows call between.
void fail_last_error(const std::string& what, const fs::path& path) {
    fail_code(what, path, GetLastError());
}

// The category is compared as well as the number, because the same number means something else in
// another category: 112 (ERROR_DISK_FULL) counts here only as a system error.
bool system_disk_full(const std::error_code& error) {
    return error.category() == std::system_category() &&
           (error.value() == ERROR_DISK_FULL || error.value() == ERROR_HANDLE_DISK_FULL);
}

namespace {

// A handle of path as open_for_writing describes it.
WindowsHandle open_plain(const fs::path& path, WriteFrom from) {
    const bool append = from == WriteFrom::End;
    // FILE_APPEND_DATA without the general write right makes Windows put each write at the current
    // end of the file, even when another handle has added to it meanwhile. FILE_READ_ATTRIBUTES is
    // needed for GetFileInformationByHandle below, and SYNCHRONIZE for a handle with blocking
    // calls.
    const DWORD access =
        (append ? FILE_APPEND_DATA : GENERIC_WRITE) | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    // Appending lets others read and write at the same time. Writing from the start shares
    // nothing, so the open fails while another handle has the file open for reading or writing.
    const DWORD sharing = append ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    // OPEN_ALWAYS creates a missing file but leaves an existing one whole. CREATE_ALWAYS would
    // empty it before the checks below could refuse it.
    WindowsHandle file(CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) fail_last_error("Could not write", path);
    // The reparse point itself was opened, not what it leads to; it is refused before a byte
    // goes in, as is a second name that would carry the bytes into a file elsewhere.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain =
        GetFileInformationByHandle(file.get(), &info) &&
        GetFileType(file.get()) == FILE_TYPE_DISK &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
        info.nNumberOfLinks == 1;
    if (!plain) refuse_link(path);
    // The old content goes only now, after the checks. A fresh handle stands at byte 0, so
    // SetEndOfFile cuts the file to nothing.
    if (!append && !SetEndOfFile(file.get())) fail_last_error("Could not write", path);
    return file;
}

}  // namespace

// Writes the pieces one after another as the whole new content; with no pieces the file ends up
// empty. It writes to the path itself, so a failure midway leaves a partly written file there.
void write_durably(const fs::path& path, std::span<const std::string_view> pieces, bool sync) {
    WindowsHandle file = open_plain(path, WriteFrom::Start);
    for (std::string_view text : pieces) {
        size_t done = 0;
        while (done < text.size()) {
            // WriteFile takes a 32-bit count, so a piece goes out in chunks of at most 1 MiB: 2.5
            // MiB takes writes of 1, 1 and 0.5 MiB. The loop advances by what was really written,
            // so a short write goes on from where it stopped.
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
            DWORD written = 0;
            if (!WriteFile(file.get(), text.data() + done, chunk, &written, nullptr)) {
                fail_last_error("Could not write", path);
            }
            done += written;
        }
    }
    if (sync && !FlushFileBuffers(file.get())) fail_last_error("Could not flush", path);
}

// MOVEFILE_WRITE_THROUGH keeps the call from returning before the move has reached the disk.
// Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy.
void rename_over(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail_last_error("Could not replace", to);
    }
}

// Without MOVEFILE_REPLACE_EXISTING Windows refuses any name already taken, whatever holds it.
std::optional<bool> rename_unless_taken(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    fail_code("Could not move the download to", to, error);
}

// The Microsoft gmtime_s and localtime_s take the result first and the time second, and return
// nonzero for a time they cannot express, which becomes an empty optional.
std::optional<std::tm> utc_fields(std::time_t seconds) {
    std::tm out{};
    if (gmtime_s(&out, &seconds) != 0) return std::nullopt;
    return out;
}

std::optional<std::tm> local_fields(std::time_t seconds) {
    std::tm out{};
    if (localtime_s(&out, &seconds) != 0) return std::nullopt;
    return out;
}

// Far beyond the holder's text, so that a waiting run can still read who holds the lock:
// Windows keeps other handles from reading a locked range.
constexpr DWORD LOCK_OFFSET_HIGH = 1;

namespace {

// The advice to remove the file is added straight after the reason, so why must be a whole
// sentence with its full stop.
[[noreturn]] void refuse_lock(const fs::path& file, const std::string& why) {
    throw RefusedFile("Refusing to use " + path_text(file) + ": " + why +
                          " Remove it, then try again.");
}

}  // namespace

// The holder's text is written into the lock, so whatever stands at its name must be a plain
// file: a reparse point or a second name would carry the text into a file elsewhere. Its owner
// is not asked: the user's own folders, where locks lie, keep other users out, and a file made
// by an elevated run of the same person belongs to the Administrators group.
LockFile open_lock_file(const fs::path& file) {
    // The sharing flags let other runs open, read and even delete the file while this handle is
    // open. Only try_lock decides who holds it; opening proves nothing.
    WindowsHandle handle(
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        // Saved at once, because GetFileAttributesW below may replace the last error.
        const DWORD error = GetLastError();
        // CreateFileW does not open a folder without FILE_FLAG_BACKUP_SEMANTICS, so a folder at
        // this name ends up here. Asking for its attributes gives the clear refusal instead of a
        // bare access error.
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            refuse_lock(file, "it is a link or not a plain file.");
        }
        fail_code("Could not open", file, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) fail_last_error("Could not open", file);
    if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        refuse_lock(file, "it is a link or not a plain file.");
    }
    if (info.nNumberOfLinks != 1) {
        refuse_lock(file,
                    "it is another name (a hard link) of a file elsewhere, which the lock would "
                    "overwrite.");
    }
    // Ownership passes to the caller: after release the wrapper no longer closes the handle, so
    // each LockFile needs one close_lock_file.
    return reinterpret_cast<LockFile>(handle.release());
}

// OffsetHigh 1 with Offset 0 puts the one locked byte at 1 * 2^32, 4 GiB into the file; Windows
// allows a range past the end. LOCKFILE_FAIL_IMMEDIATELY returns false at once instead of waiting
// while another handle holds it.
bool try_lock(LockFile file) {
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    return LockFileEx(reinterpret_cast<HANDLE>(file),
                      LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

void write_holder(LockFile file, const std::string& text) {
    const HANDLE handle = reinterpret_cast<HANDLE>(file);
    // The file is emptied from its start before the write, so a shorter text leaves no tail of an
    // earlier holder's.
    SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(handle);
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Each read names its own offset, so the result starts at byte 0 wherever write_holder left the
// file pointer. The loop ends at the end of the file, at a failed read, or once 65536 bytes are
// gathered, which bounds the memory an oversized file can take.
std::string read_holder(LockFile file) {
    std::string text;
    char buffer[4096];
    while (text.size() < 65536) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(text.size());
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, sizeof buffer, &got, &at) ||
            got == 0) {
            break;
        }
        text.append(buffer, got);
    }
    return text;
}

void close_lock_file(LockFile file) {
    CloseHandle(reinterpret_cast<HANDLE>(file));  // the lock goes with the handle
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    // Goes in as the buffer size with room for the closing null and comes back as the length
    // without it, which is why the string below is built from name and size.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return "this computer";
    return path_text(fs::path(std::wstring(name, size)));
}

// BCRYPT_USE_SYSTEM_PREFERRED_RNG is what permits the null algorithm handle. A failure throws, so
// a caller never goes on with unfilled bytes.
void random_bytes(std::span<unsigned char> bytes) {
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw std::runtime_error("The system could not supply random numbers.");
    }
}

std::string private_file_problem(std::FILE*) {
    return {};
}

bool owned_by_us(const fs::path&) {
    return true;
}

// A folder that already exists gives false with error clear; a real failure gives false with error
// set. A new folder takes the access rules it inherits from its parent.
bool create_private_folder(const fs::path& folder, std::error_code& error) {
    return fs::create_directory(folder, error);
}

void narrow_folder_to_owner(const fs::path&) {}

bool running_as_superuser() {
    return false;
}

std::optional<std::size_t> socket_path_limit() {
    return std::nullopt;
}

}  // namespace system_files

// Reaches open_plain from outside system_files because the members of an unnamed namespace are
// visible in the one around it. The last parameter has no use here.
WrittenFile open_for_writing(const fs::path& path, WriteFrom from, int) {
    const bool append = from == WriteFrom::End;
    WindowsHandle handle = system_files::open_plain(path, from);
    // _O_BINARY keeps the C library from turning "\n" into "\r\n". On success the descriptor owns
    // the handle, so release comes only after the check: earlier, a failure would leak the handle,
    // and without it the handle would be closed twice.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                                   _O_BINARY | (append ? _O_APPEND : 0));
    if (fd < 0) fail_errno("Could not write", path, EMFILE);
    handle.release();  // the descriptor owns it now
    std::FILE* file = _fdopen(fd, append ? "ab" : "wb");
    if (file == nullptr) {
        // Kept before _close, which may change errno. _close also closes the Windows handle under
        // the descriptor.
        const int error = errno;
        _close(fd);
        fail_errno("Could not write", path, error);
    }
    return WrittenFile(file);
}

// FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE though nothing is
// written. Sharing only for reading makes the open fail while another handle can still write, so
// close the writer first.
void sync_file(const fs::path& path) {
    WindowsHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) system_files::fail_last_error("Could not open", path);
    if (!FlushFileBuffers(file.get())) system_files::fail_last_error("Could not flush", path);
}

// Windows makes a folder's entries durable with the files themselves.
void sync_folder(const fs::path&) {}

}  // namespace kestrabel
