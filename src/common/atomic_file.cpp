#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "common/errors.h"
#include "common/paths.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrabel {

bool is_disk_full(const std::error_code& error) {
#ifdef _WIN32
    if (error.category() == std::system_category())
        return error.value() == ERROR_DISK_FULL || error.value() == ERROR_HANDLE_DISK_FULL;
#endif
    return error == std::errc::no_space_on_device
#ifdef EDQUOT
           || (error.category() == std::generic_category() && error.value() == EDQUOT) ||
           (error.category() == std::system_category() && error.value() == EDQUOT)
#endif
        ;
}

bool no_room_for(const std::filesystem::path& folder, std::uintmax_t bytes) {
    std::error_code error;
    const std::filesystem::space_info room = std::filesystem::space(folder, error);
    return !error && room.available < bytes;
}

void fail_errno(const std::string& what, const std::filesystem::path& path, int error) {
    const std::string text = what + " " + path_text(path) + ": " + std::strerror(error);
    if (is_disk_full(std::error_code(error, std::generic_category()))) throw DiskFull(text);
    throw FileSystemError(text);
}

namespace {

using Pieces = std::span<const std::string_view>;

[[noreturn]] void refuse_link(const std::filesystem::path& path) {
    throw FileSystemError("Refusing to write " + path_text(path) +
                          ": it is a link or not a plain file.");
}

#ifdef _WIN32
// A handle of path as open_for_writing describes it.
HANDLE open_plain(const std::filesystem::path& path, WriteFrom from) {
    const bool append = from == WriteFrom::End;
    const DWORD access =
        (append ? FILE_APPEND_DATA : GENERIC_WRITE) | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    const DWORD sharing = append ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    HANDLE file = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail_errno("Could not write", path, EACCES);
    // The reparse point itself was opened, not what it leads to; it is refused before a byte
    // goes in, as is a second name that would carry the bytes into a file elsewhere.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain =
        GetFileInformationByHandle(file, &info) && GetFileType(file) == FILE_TYPE_DISK &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
        info.nNumberOfLinks == 1;
    if (!plain) {
        CloseHandle(file);
        refuse_link(path);
    }
    if (!append && !SetEndOfFile(file)) {
        CloseHandle(file);
        fail_errno("Could not write", path, EIO);
    }
    return file;
}

void write_durably(const std::filesystem::path& path, Pieces pieces, bool sync) {
    HANDLE file = open_plain(path, WriteFrom::Start);
    for (std::string_view text : pieces) {
        size_t done = 0;
        while (done < text.size()) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
            DWORD written = 0;
            if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) {
                CloseHandle(file);
                fail_errno("Could not write", path, EIO);
            }
            done += written;
        }
    }
    bool flushed = !sync || FlushFileBuffers(file);
    CloseHandle(file);
    if (!flushed) fail_errno("Could not flush", path, EIO);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail_errno("Could not replace", to, EACCES);
    }
}
#else
void write_all(int fd, std::string_view text, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            fail_errno("Could not write", path, error);
        }
        done += static_cast<size_t>(n);
    }
}

// A descriptor of path as open_for_writing describes it.
int open_plain(const std::filesystem::path& path, WriteFrom from, int permissions) {
    const int append = from == WriteFrom::End ? O_APPEND : 0;
    // Without O_NONBLOCK a pipe in the file's place would hold the program until read.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | append,
               static_cast<mode_t>(permissions));
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO) refuse_link(path);
        fail_errno("Could not write", path, errno);
    }
    // Emptied only now that it is known to be a plain file with no second name, which would
    // carry the bytes into a file elsewhere.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        refuse_link(path);
    }
    if (::fcntl(fd, F_SETFL, append) != 0 || (!append && ::ftruncate(fd, 0) != 0)) {
        const int error = errno;
        ::close(fd);
        fail_errno("Could not write", path, error);
    }
    return fd;
}

void write_durably(const std::filesystem::path& path, Pieces pieces, bool sync) {
    int fd = open_plain(path, WriteFrom::Start, 0644);
    for (std::string_view text : pieces)
        write_all(fd, text, path);
    if (sync && ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        fail_errno("Could not flush", path, error);
    }
    if (::close(fd) != 0) fail_errno("Could not write", path, errno);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("Could not replace", to, errno);
}
#endif

// The old target is intact; only our own temporary file goes.
void remove_temp(const std::filesystem::path& tmp) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

void atomic_replace(const std::filesystem::path& target, std::string_view text) {
    atomic_replace(target, Pieces(&text, 1));
}

void atomic_replace(const std::filesystem::path& target, Pieces pieces) {
    const std::filesystem::path tmp = temp_sibling(target);
    try {
        write_durably(tmp, pieces, true);
        rename_over(tmp, target);
    } catch (...) {
        remove_temp(tmp);
        throw;
    }
    sync_folder(target.parent_path());
}

bool atomic_replace_if(const std::filesystem::path& target, Pieces pieces,
                       const std::function<bool()>& check) {
    const std::filesystem::path tmp = temp_sibling(target);
    std::future<void> written =
        std::async(std::launch::async, [&] { write_durably(tmp, pieces, true); });
    bool confirmed = false;
    try {
        confirmed = check();
    } catch (...) {
        written.wait();
        remove_temp(tmp);
        throw;
    }
    try {
        written.get();
        if (confirmed) rename_over(tmp, target);
    } catch (...) {
        remove_temp(tmp);
        throw;
    }
    if (!confirmed) {
        remove_temp(tmp);
        return false;
    }
    sync_folder(target.parent_path());
    return true;
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    write_durably(path, Pieces(&text, 1), false);
}

WrittenFile open_for_writing(const std::filesystem::path& path, WriteFrom from, int permissions) {
    const bool append = from == WriteFrom::End;
#ifdef _WIN32
    (void)permissions;
    HANDLE handle = open_plain(path, from);
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (append ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(handle);
        fail_errno("Could not write", path, EMFILE);
    }
    std::FILE* file = _fdopen(fd, append ? "ab" : "wb");
    if (file == nullptr) {
        const int error = errno;
        _close(fd);
        fail_errno("Could not write", path, error);
    }
#else
    const int fd = open_plain(path, from, permissions);
    std::FILE* file = ::fdopen(fd, append ? "a" : "w");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        fail_errno("Could not write", path, error);
    }
#endif
    return WrittenFile(file);
}

void append_text_file(const std::filesystem::path& path, std::string_view text) {
    WrittenFile file = open_for_writing(path, WriteFrom::End);
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    const int write_error = written ? 0 : errno;
    const bool closed = std::fclose(file.release()) == 0;
    const int close_error = closed ? 0 : errno;
    if (!written || !closed) {
        fail_errno("Could not append to", path,
                   write_error != 0   ? write_error
                   : close_error != 0 ? close_error
                                      : EIO);
    }
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_errno("Could not read", path, errno ? errno : ENOENT);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) fail_errno("Could not read", path, EIO);
    return std::move(buffer).str();
}

#ifdef _WIN32
void sync_file(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail_errno("Could not open", path, EACCES);
    bool flushed = FlushFileBuffers(file);
    CloseHandle(file);
    if (!flushed) fail_errno("Could not flush", path, EIO);
}

void sync_folder(const std::filesystem::path&) {}
#else
void sync_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("Could not open", path, errno);
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0) fail_errno("Could not flush", path, error);
}

void sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_errno("Could not open", dir, errno);
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0) fail_errno("Could not flush", dir, error);
}
#endif

}  // namespace kestrabel
