/*
 * Gives access through POSIX calls to a regular file that may still be growing or be renamed.
 * open_shared yields a descriptor, which the other calls take as a ReadHandle until close_shared
 * ends it. Facts taken by descriptor and by path go through one conversion, so they compare equal
 * for the same unchanged file.
 */
#include "common/file_digest_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrabel::file_digest_system {

namespace {

// The stamp is joined into nanoseconds: 5 s and 20 ns become 5000000020.
FileFacts facts_from(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace

ReadHandle open_shared(const std::filesystem::path& path) {
    // A FIFO put in the file's place is never waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return NO_FILE;
    struct stat info {};
    // Checked on the descriptor, so a rename after the open cannot swap the file being judged.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return NO_FILE;
    }
    return fd;
}

void close_shared(ReadHandle file) {
    ::close(static_cast<int>(file));
}

std::optional<FileFacts> facts_of(ReadHandle file) {
    struct stat info {};
    if (::fstat(static_cast<int>(file), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return facts_from(info);
}

std::optional<FileFacts> facts_at(const std::filesystem::path& path) {
    struct stat info {};
    // lstat describes a link itself, which then fails the regular file test.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return facts_from(info);
}

std::int64_t read_at(ReadHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
    for (;;) {
        // pread ignores the descriptor's own position, which next_gap's lseek moves.
        const ssize_t n = ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return n;
        // A signal that interrupts the read before any byte arrives is no failure, so it is tried
        // again.
        if (errno != EINTR) return -1;
    }
}

std::uint64_t next_gap(ReadHandle file, std::uint64_t from, std::uint64_t size) {
    if (from >= size) return size;
    // Systems without holes count the whole file as written, as lseek does for them.
    const off_t gap = ::lseek(static_cast<int>(file), static_cast<off_t>(from), SEEK_HOLE);
    // A file's end counts as a hole: 8192 written bytes give 8192, a hole at 4096 gives 4096.
    return gap < 0 ? size : static_cast<std::uint64_t>(gap);
}

void settle(ReadHandle file) {
    (void)::fdatasync(static_cast<int>(file));
}

void start_write_back(ReadHandle file, std::uint64_t offset, std::uint64_t bytes) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a head start for the flush that follows; a refusal costs nothing but that.
    ::sync_file_range(static_cast<int>(file), static_cast<off_t>(offset), static_cast<off_t>(bytes),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)bytes;
#endif
}

}  // namespace kestrabel::file_digest_system
