/*
 * Opens, hashes and places files through the C runtime and Win32 handles. hash_file reads a path
 * directly, while read_below opens each folder below root without following links, checks its
 * attributes through the handle, then compares the file's size before hashing it. A link or an
 * item that cannot be inspected gives an empty result, leaving the decision to the caller.
 * move_to_free_name relies on a rename that refuses taken names and counts upwards until one
 * succeeds.
 */
#include "store/storage_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/system_files.h"
#include "common/windows_handle.h"

namespace kestrabel::storage_system {
namespace fs = std::filesystem;

ReadFile open_for_reading(const fs::path& path) {
    ReadFile file(_wfopen(path.c_str(), L"rb"));
    if (!file) {
        throw FileSystemError("Could not read " + path_text(path) + ": " + std::strerror(errno));
    }
    return file;
}

// Characters from U+10000 on need a surrogate pair: "é" costs 1, the emoji U+1F600 costs 2.
std::size_t name_units(char32_t c) {
    return c < 0x10000 ? 1 : 2;
}

// A colon anywhere counts, not just one after the first letter.
bool names_a_drive(std::string_view path) {
    return path.find(':') != std::string_view::npos;
}

// The unnamed link flag has no effect here: the path is opened the same way either way.
std::string hash_file(const fs::path& path, char* buffer, std::size_t chunk, std::uint64_t& size,
                      bool) {
    ReadFile file = open_for_reading(path);
    std::setvbuf(file.get(), nullptr, _IONBF, 0);  // whole chunks go straight to our buffer
    Sha256 hash;
    size = 0;
    for (;;) {
        const size_t n = std::fread(buffer, 1, chunk, file.get());
        hash.update(buffer, n);
        size += n;
        // With chunk 4096, a file of 10000 bytes gives 4096, 4096 and 1808, and the short count
        // ends the loop. An exact multiple takes one more read that returns 0. chunk must be above
        // zero for this test to work.
        if (n < chunk) break;
    }
    // fread returns a short count both at the end and on failure, so the two are told apart before
    // the hash is given out.
    if (std::ferror(file.get())) throw FileSystemError("Could not read " + path_text(path) + ".");
    return hash.hex();
}

namespace {

// Held without FILE_SHARE_DELETE, so no folder of the walk can be renamed or replaced by a link
// while the file below it is read.
constexpr DWORD SHARE_BUT_DELETE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Backup semantics are needed to open a folder at all, and the reparse flag opens a link itself
// instead of its target, which lets callers detect it from the attributes.
HANDLE open_no_link(const fs::path& path, DWORD access) {
    return CreateFileW(path.c_str(), access, SHARE_BUT_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// ERROR_PATH_NOT_FOUND covers a missing folder on the way, not just a missing last name.
bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_DIRECTORY;
}

}  // namespace

std::optional<FileBelow> read_below(const fs::path& root, const fs::path& relative,
                                    std::int64_t bytes, char* buffer, std::size_t chunk) {
    // Keeps the folder handles open until the function returns, through the reading of the file.
    std::vector<WindowsHandle> held;
    fs::path at = root;
    for (const fs::path& part : relative.parent_path()) {
        at /= part;
        WindowsHandle folder(open_no_link(at, FILE_READ_ATTRIBUTES));
        if (!folder) {
            if (is_missing(GetLastError())) return FileBelow::with_problem("missing");
            return std::nullopt;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        // Tested before the directory flag, because a link to a folder carries both attributes.
        if (!GetFileInformationByHandle(folder.get(), &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return std::nullopt;
        }
        // A plain file stands where a folder is needed, so nothing can exist below it.
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return FileBelow::with_problem("missing");
        held.push_back(std::move(folder));
    }
    const fs::path path = root / relative;
    WindowsHandle file(open_no_link(path, GENERIC_READ));
    if (!file) {
        // Taken at once, before building the message can change the thread's last error.
        const DWORD error = GetLastError();
        if (is_missing(error)) return FileBelow::with_problem("missing");
        throw FileSystemError("Could not read " + path_text(path) + ": " +
                              windows_error_text(error));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::nullopt;
    // The type test turns away devices and pipes, which are not disk files.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(file.get()) != FILE_TYPE_DISK) {
        return FileBelow::with_problem("not a regular file");
    }
    // Windows gives the size in two 32-bit halves: high 1 and low 5 make 4294967301. Widening
    // before the shift keeps the high half from being lost.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (static_cast<std::int64_t>(size) != bytes) return FileBelow::with_problem("size differs");
    Sha256 hash;
    FileBelow found;
    for (;;) {
        DWORD read = 0;
        // The leading :: is required, since ReadFile in this namespace is the file pointer type.
        // The count is passed as a DWORD, so chunk must fit 32 bits.
        if (!::ReadFile(file.get(), buffer, static_cast<DWORD>(chunk), &read, nullptr)) {
            throw FileSystemError("Could not read " + path_text(path) + ": " +
                                  windows_error_text(GetLastError()));
        }
        // A successful read of 0 bytes marks the end of the file.
        if (read == 0) break;
        hash.update(buffer, read);
        // Counts what was really read, which can differ from the size checked above if the file is
        // written to meanwhile.
        found.size += read;
    }
    found.sha256 = hash.hex();
    return found;
}

// Windows refuses a name already taken, whatever holds it, so nothing is ever replaced and no
// placeholder is needed.
fs::path move_to_free_name(const fs::path& temporary, const fs::path& base) {
    for (std::size_t n = 0;; ++n) {
        const fs::path candidate = n == 0 ? base : numbered(base, n);
        if (*system_files::rename_unless_taken(temporary, candidate)) return candidate;
    }
}

}  // namespace kestrabel::storage_system
