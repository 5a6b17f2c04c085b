/*
 * Opens, hashes and places files through POSIX descriptors. hash_file takes a path as it stands,
 * while read_below walks down from root one openat at a time, reaching each folder through the
 * descriptor of the one before; both end in hash_open_file, which takes over the descriptor and
 * closes it. move_to_free_name first tries a rename that refuses a taken name. Where that is not
 * available, it reserves a name with an empty placeholder, recognised later by device and inode,
 * and moves the staging file over it.
 */
#include "store/storage_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/system_files.h"

namespace kestrabel::storage_system {
namespace fs = std::filesystem;

// The "e" in the mode sets close-on-exec, so a program started meanwhile does not inherit the
// file.
ReadFile open_for_reading(const fs::path& path) {
    ReadFile file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        throw FileSystemError("Could not read " + path_text(path) + ": " + std::strerror(errno));
    }
    return file;
}

// Thresholds are those of UTF-8: "é" (U+00E9) costs 2, "€" (U+20AC) costs 3 and an emoji such as
// U+1F600 costs 4.
std::size_t name_units(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// A colon is an ordinary character in a POSIX name, so the text need not be looked at.
bool names_a_drive(std::string_view) {
    return false;
}

namespace {

// Reads the open file to its end and closes it.
std::string hash_open_file(int fd, const fs::path& path, char* buffer, std::size_t chunk,
                           std::uint64_t& size) {
    // The descriptor belongs to this function from here on; callers must not close it again.
    Sha256 hash;
    size = 0;
    for (;;) {
        // A short read is not the end of the file, only a count of 0 is.
        const ssize_t n = ::read(fd, buffer, chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any byte came, so the same read is simply
            // repeated.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            fail_errno("Could not read", path, error);
        }
        hash.update(buffer, static_cast<size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return hash.hex();
}

// Closes its descriptor at the end of the scope; -1 means it holds none. A copy would close the
// same number twice, so read_below only swaps the fd inside.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string hash_file(const fs::path& path, char* buffer, std::size_t chunk, std::uint64_t& size,
                      bool follow_link) {
    // O_NOFOLLOW concerns the last name only: links among the folders leading to it are still
    // followed.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) fail_errno("Could not read", path, errno);
    return hash_open_file(fd, path, buffer, chunk, size);
}

std::optional<FileBelow> read_below(const fs::path& root, const fs::path& relative,
                                    std::int64_t bytes, char* buffer, std::size_t chunk) {
    // Root itself may be a link, since O_NOFOLLOW is used only for the names below it.
    Descriptor folder{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return std::nullopt;
    const fs::path name = relative.filename();
    for (const fs::path& part : relative.parent_path()) {
        // Opening relative to the held descriptor keeps the walk in the folder already reached,
        // even if its path is renamed or replaced meanwhile.
        Descriptor next{
            ::openat(folder.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next.fd < 0) {
            // The open failed, so the name itself is inspected: nothing there, or a plain file
            // where a folder is needed, means the file below cannot exist.
            struct stat info {};
            if (::fstatat(folder.fd, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISREG(info.st_mode)) {
                return FileBelow::with_problem("missing");
            }
            return std::nullopt;  // a link, or a folder this walk may not open
        }
        // The child becomes the current folder, and next, now holding the parent, closes it at the
        // end of this pass.
        std::swap(folder.fd, next.fd);
    }
    // A FIFO put in the file's place is never waited on.
    const int fd =
        ::openat(folder.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) {
        // fstatat below sets errno again, and the final message needs the reason the open failed.
        const int error = errno;
        if (::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return FileBelow::with_problem("missing");
        if (S_ISLNK(info.st_mode)) return std::nullopt;
        if (!S_ISREG(info.st_mode)) return FileBelow::with_problem("not a regular file");
        // A regular file is there but could not be opened, for example for lack of permission;
        // that is an error and not a finding about the file.
        fail_errno("Could not read", root / relative, error);
    }
    // The opened descriptor is checked, not the name, so the answer concerns the very file that
    // will be hashed. A FIFO opened without waiting is turned away here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileBelow::with_problem("not a regular file");
    }
    // A wrong size already settles the answer and spares reading the whole file.
    if (info.st_size != bytes) {
        ::close(fd);
        return FileBelow::with_problem("size differs");
    }
    FileBelow found;
    // The descriptor passes to hash_open_file; the joined path serves only its error message.
    found.sha256 = hash_open_file(fd, root / relative, buffer, chunk, found.size);
    return found;
}

namespace {

// Device and inode identify the file whatever its name, so it can still be recognised after an
// exchange has moved it to the staging name.
struct Placeholder {
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Exclusive creation: fails with EEXIST when anything, even a dangling link, has the name.
bool try_claim(const fs::path& path, Placeholder& claimed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        fail_errno("Could not create", path, errno);
    }
    // Identity comes from the open descriptor, because the name could already lead to another
    // file.
    struct stat info {};
    int rc = ::fstat(fd, &info);
    int error = errno;
    ::close(fd);
    if (rc != 0) fail_errno("Could not inspect", path, error);
    claimed = {path, info.st_dev, info.st_ino};
    return true;
}

bool is_our_placeholder(const fs::path& path, const Placeholder& claimed) {
    // lstat keeps a link that points at the placeholder from passing for the placeholder.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_dev == claimed.device &&
           info.st_ino == claimed.inode;
}

void remove_placeholder_at(const fs::path& path, const Placeholder& claimed) {
    // Only our own empty file goes; whatever else took the name stays.
    if (is_our_placeholder(path, claimed)) ::unlink(path.c_str());
}

// Puts the staging file in the placeholder's place. Exchanging the two names and checking
// that what came back is our placeholder means a file someone slipped in under the claimed
// name is put back, never lost.
void move_over_placeholder(const fs::path& temporary, const Placeholder& claimed) {
#ifdef RENAME_EXCHANGE
    // After the exchange the staging file has the claimed name, and the staging name holds
    // whatever was there before.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, claimed.path.c_str(), RENAME_EXCHANGE) ==
        0) {
        if (is_our_placeholder(temporary, claimed)) {
            ::unlink(temporary.c_str());
            return;
        }
        // A foreign file came back, so a second exchange restores both names. The error is EEXIST
        // if that worked, else the reason it failed.
        int error = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, claimed.path.c_str(),
                                RENAME_EXCHANGE) == 0
                        ? EEXIST
                        : errno;
        fail_errno("Another program replaced the claimed name", claimed.path, error);
    }
    // These three codes mean that exchanging is not supported here and lead to the plain rename
    // below; other errors are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        fail_errno("Could not move the download to", claimed.path, errno);
    }
#endif
    // The file system cannot exchange names: check, then rename over our placeholder.
    if (!is_our_placeholder(claimed.path, claimed)) {
        fail_errno("Another program replaced the claimed name", claimed.path, EEXIST);
    }
    if (::rename(temporary.c_str(), claimed.path.c_str()) != 0) {
        fail_errno("Could not move the download to", claimed.path, errno);
    }
}

Placeholder claim_free_name(const fs::path& base) {
    Placeholder claimed;
    if (try_claim(base, claimed)) return claimed;
    // Only a taken name moves on to the next number; other failures throw out of try_claim and end
    // the search.
    for (size_t n = 1;; ++n) {
        if (try_claim(numbered(base, n), claimed)) return claimed;
    }
}

}  // namespace

// A name that cannot be refused atomically is claimed with a placeholder first.
fs::path move_to_free_name(const fs::path& temporary, const fs::path& base) {
    // With "photo.jpg" and its number 1 taken, n reaches 2 and gives "photo (2).jpg".
    for (size_t n = 0;; ++n) {
        const fs::path candidate = n == 0 ? base : numbered(base, n);
        const auto moved = system_files::rename_unless_taken(temporary, candidate);
        // An empty result means the refusing rename is unavailable, unlike false, which means this
        // name is taken. The placeholder search then starts again from base.
        if (!moved) break;
        if (*moved) return candidate;
    }
    const Placeholder claimed = claim_free_name(base);
    try {
        move_over_placeholder(temporary, claimed);
    } catch (...) {
        // Without this an empty file would keep the name after a failed move.
        remove_placeholder_at(claimed.path, claimed);
        throw;
    }
    return claimed.path;
}

}  // namespace kestrabel::storage_system
