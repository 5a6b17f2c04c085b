/*
 * Does the POSIX part of writing, moving, locking and dating files. Files are opened first and
 * then judged through the descriptor, so that the check and the later use concern the same file
 * even if its name is given to another meanwhile. write_durably and open_for_writing share one
 * opening routine, which empties a file only after accepting it. Errors are saved before a
 * descriptor is closed, since closing may change errno. To replace a file so that it survives a
 * crash, the new one is written with sync, renamed over the old one, and its folder synced last.
 */
#include "common/system_files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace system_files {

// errno is read here, so nothing that could change it may run between the failed call and this
// one.
void fail_last_error(const std::string& what, const fs::path& path) {
    fail_errno(what, path, errno);
}

bool system_disk_full(const std::error_code& error) {
#ifdef EDQUOT
    // A used-up quota counts as a full disk. Only the system category is matched, so the same
    // number in the generic category gives false.
    return error.category() == std::system_category() && error.value() == EDQUOT;
#else
    (void)error;
    return false;
#endif
}

namespace {

[[noreturn]] void refuse_link(const fs::path& path) {
    throw FileSystemError("Refusing to write " + path_text(path) +
                          ": it is a link or not a plain file.");
}

// A write may take only part of the text: if 4 of 10 bytes go out, the next round offers the other
// 6. On failure fd is closed here before the throw; on success it stays open for the caller.
void write_all(int fd, std::string_view text, const fs::path& path) {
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
int open_plain(const fs::path& path, WriteFrom from, int permissions) {
    const int append = from == WriteFrom::End ? O_APPEND : 0;
    // Without O_NONBLOCK a pipe in the file's place would hold the program until read.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | append,
               static_cast<mode_t>(permissions));
    if (fd < 0) {
        // O_NOFOLLOW reports a link as ELOOP; a pipe that nobody reads gives ENXIO because of
        // O_NONBLOCK.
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
    // Setting the flags to append alone drops O_NONBLOCK, which was wanted only for the opening.
    // Appending skips the truncation and so keeps the old content.
    if (::fcntl(fd, F_SETFL, append) != 0 || (!append && ::ftruncate(fd, 0) != 0)) {
        const int error = errno;
        ::close(fd);
        fail_errno("Could not write", path, error);
    }
    return fd;
}

}  // namespace

// The mode 0600 applies only when the file is created; an existing file keeps its own. The pieces
// are written one after another with nothing between them.
void write_durably(const fs::path& path, std::span<const std::string_view> pieces, bool sync) {
    int fd = open_plain(path, WriteFrom::Start, 0600);
    for (std::string_view text : pieces)
        write_all(fd, text, path);
    if (sync && ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        fail_errno("Could not flush", path, error);
    }
    // Some file systems report a failed write only on closing, so this result counts as well.
    if (::close(fd) != 0) fail_errno("Could not write", path, errno);
}

// Works within one file system only; across two, rename fails and this throws.
void rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("Could not replace", to, errno);
}
std::optional<bool> rename_unless_taken(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    // The system checks the name and moves in one step, so no other process can take the name in
    // between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) return false;
    // These codes mean that the kernel or file system does not know the flag. They lead to the
    // empty result, and the caller can choose another way; other errors throw.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        fail_errno("Could not move the download to", to, errno);
    }
#else
    (void)from;
    (void)to;
#endif
    return std::nullopt;
}

std::optional<std::tm> utc_fields(std::time_t seconds) {
    std::tm out{};
    // The _r form fills our own struct instead of one shared by all threads. It fails when the
    // year does not fit its field.
    if (gmtime_r(&seconds, &out) == nullptr) return std::nullopt;
    return out;
}

std::optional<std::tm> local_fields(std::time_t seconds) {
    std::tm out{};
    if (localtime_r(&seconds, &out) == nullptr) return std::nullopt;
    return out;
}

namespace {

[[noreturn]] void refuse_lock(const fs::path& file, const std::string& why) {
    throw RefusedFile("Refusing to use " + path_text(file) + ": " + why +
                          " Remove it, then try again.");
}

}  // namespace

LockFile open_lock_file(const fs::path& file) {
    // The holder's text is written into the lock, so whatever stands at its name must be our
    // own plain file: a link or a second name would carry the text into a file elsewhere, a
    // pipe would hold the run until someone read it, and another user's file would let that
    // user keep every run out. Without O_NONBLOCK, opening a pipe alone waits already.
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        // A link, a folder and a socket or similar are refused with advice to remove them; other
        // codes are reported as a failed open.
        if (error == ELOOP || error == EISDIR || error == ENXIO) {
            refuse_lock(file, "it is a link or not a plain file.");
        }
        throw FileSystemError("Could not open " + path_text(file) + ": " + std::strerror(error) +
                              ".");
    }
    struct stat info {};
    std::string problem;
    // The first problem found ends the chain, and all of them leave through the one close below.
    // Clearing the flags comes last, for an accepted file; it ends O_NONBLOCK but leaves reading
    // and writing allowed.
    if (::fstat(fd, &info) != 0) {
        problem = std::string(std::strerror(errno)) + ".";
    } else if (!S_ISREG(info.st_mode)) {
        problem = "it is a link or not a plain file.";
    } else if (info.st_nlink != 1) {
        problem =
            "it is another name (a hard link) of a file elsewhere, which the lock would overwrite.";
    } else if (info.st_uid != ::geteuid()) {
        problem = "it belongs to another user.";
    } else if (::fcntl(fd, F_SETFL, 0) != 0) {
        problem = std::string(std::strerror(errno)) + ".";
    }
    if (!problem.empty()) {
        ::close(fd);
        refuse_lock(file, problem);
    }
    return fd;
}

// flock ties the lock to this opening of the file, so a second opening in the same process is kept
// out too. An interrupted call is repeated; any other error counts as not having the lock.
bool try_lock(LockFile file) {
    while (::flock(static_cast<int>(file), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void write_holder(LockFile file, const std::string& text) {
    const int fd = static_cast<int>(file);
    // Emptied first, so that a shorter text does not leave the tail of a longer one behind it.
    // Call this only while holding the lock, or it overwrites the real holder's text.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    }
}

std::string read_holder(LockFile file) {
    std::string text;
    char buffer[4096];
    // Reads from explicit offsets and leaves the descriptor's own position alone. The limit keeps
    // a huge file from filling memory: full buffers of 4096 stop after 16 rounds.
    for (off_t at = 0; text.size() < 65536;) {
        const ssize_t n = ::pread(static_cast<int>(file), buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// O_CLOEXEC at the opening matters here: a started program that inherited the descriptor would
// hold the lock beyond this close.
void close_lock_file(LockFile file) {
    ::close(static_cast<int>(file));  // the lock goes with the last descriptor
}

long process_id() {
    return static_cast<long>(::getpid());
}

std::string host_name() {
    char name[256] = {};
    // One byte less is offered than there is, so the last zero remains even when a long name is
    // cut off without one.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "this computer";
    return name;
}
void random_bytes(std::span<unsigned char> bytes) {
    // The count is passed as an int, so the span must not be longer than an int can tell.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("The system could not supply random numbers.");
    }
}

std::string private_file_problem(std::FILE* file) {
    const int fd = ::fileno(file);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::string(std::strerror(errno)) + ".";
    if (info.st_uid != ::geteuid()) return "the file belongs to another user.";
    // 077 covers the rights of group and others: 0644 leaves 044 and is narrowed to 0600, while
    // 0600 leaves 0 and is not touched.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        return std::string("others could read it and it could not be narrowed (") +
               std::strerror(errno) + ").";
    }
    return {};
}

bool owned_by_us(const fs::path& path) {
    struct stat info {};
    // A path that cannot be looked up, such as a missing one, gives false.
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

bool create_private_folder(const fs::path& folder, std::error_code& error) {
    error.clear();
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    // EEXIST says only that the name is taken, be it by a folder, a file or a link, so the caller
    // must check what is there. A missing parent folder is an error, as only the last folder is
    // made.
    if (errno != EEXIST) error = std::error_code(errno, std::generic_category());
    return false;
}

// Opening without following links and changing the mode through the descriptor makes sure that the
// folder judged is the one changed, such as from 0755 to 0700. Failures are passed over in
// silence.
void narrow_folder_to_owner(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
        [[maybe_unused]] const int narrowed = ::fchmod(fd, 0700);
    }
    ::close(fd);
}

bool running_as_superuser() {
    return ::geteuid() == 0;
}

std::optional<std::size_t> socket_path_limit() {
#ifdef __APPLE__
    // The system's address structure has room for 104 bytes here and 108 on Linux, one of them for
    // the closing zero.
    return 103;
#else
    return 107;
#endif
}

}  // namespace system_files

WrittenFile open_for_writing(const fs::path& path, WriteFrom from, int permissions) {
    const int fd = system_files::open_plain(path, from, permissions);
    // With fdopen, "w" does not empty the file; open_plain has done that. From here the stream
    // owns the descriptor, and only if fdopen fails must it be closed by hand.
    std::FILE* file = ::fdopen(fd, from == WriteFrom::End ? "a" : "w");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        fail_errno("Could not write", path, error);
    }
    return WrittenFile(file);
}

void sync_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("Could not open", path, errno);
    // fsync flushes the file itself, so what was written through another, already closed
    // descriptor reaches the disk too.
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0) fail_errno("Could not flush", path, error);
}

void sync_folder(const fs::path& folder) {
    // The parent of a bare file name is an empty path, which means the current folder. Syncing the
    // folder makes a new or renamed entry last through a crash; syncing the file alone does not
    // promise that.
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_errno("Could not open", dir, errno);
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0) fail_errno("Could not flush", dir, error);
}
}  // namespace kestrabel
