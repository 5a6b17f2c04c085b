#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/sha256.h"

// A download's SHA-256 read while its bytes arrive, so that installing it needs no second read
// of the whole file, and the facts by which the installer knows the digest is still the
// installed file's.

namespace kestrabel {

// What the system tells of one file: the same device and index are the same file under any
// name, and a write changes its size or its modified stamp.
struct FileFacts {
    std::uint64_t device = 0;  // st_dev; on Windows the volume's serial number
    std::uint64_t index = 0;   // st_ino; on Windows the file index
    std::uint64_t bytes = 0;
    std::int64_t modified = 0;  // the last write, in the system's own units
    bool operator==(const FileFacts&) const = default;
};

// The facts of the regular file at path, a link there not followed; nothing for anything else.
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

// The SHA-256 of a file's bytes, 64 lowercase hexadecimal digits, and the facts the file had
// when the last of them was read.
struct FileDigest {
    std::string sha256;
    FileFacts file;
};

// Reads a file while its one writer adds to its end, each byte once.
class GrowingFileDigest {
public:
    GrowingFileDigest();
    ~GrowingFileDigest();
    GrowingFileDigest(const GrowingFileDigest&) = delete;
    GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

    // Reads the bytes added since the last call and, on Linux, starts writing them to the disk,
    // so that a flush at the end finds little left. The first call that finds `growing` opens
    // it; later calls go on with that file under whatever name it has then, unless another file
    // then has the name `growing`. Each look first checks that the file only grew since the last
    // (see finish). Never throws: a file that cannot be followed is read whole by finish.
    void follow(const std::filesystem::path& growing);

    // The digest of the finished file at `finished`: the bytes read while it grew and the rest
    // now (all of it when it was never followed). Nothing when that cannot be shown to be the
    // file's digest: `finished` is another file than the one followed; at some look the file
    // had shrunk, had been written without growing (a later modified stamp, its size the same),
    // held a gap, or no longer held the first or the last bytes read (4 KiB each); or a read
    // failed. Ends the reading; later calls give nothing.
    std::optional<FileDigest> finish(const std::filesystem::path& finished);

private:
    // How much of the file's first and last bytes read is kept to be read again at each look.
    static constexpr std::size_t ENDS = 4096;
    // How long a later stamp at the same size may wait for the growth that explains it.
    static constexpr std::chrono::milliseconds UNEXPLAINED_LIMIT{250};

    void read_new_bytes(bool finishing = false);
    bool replaced_at(const std::filesystem::path& growing) const;
    bool stamped_without_growth(const FileFacts& now) const;
    bool only_grew(const FileFacts& now);
    bool reads_as(std::uint64_t offset, const std::string& bytes);
    void keep_ends(const char* bytes, std::size_t size);
    void close();

    std::intptr_t file_;
    Sha256 hash_;
    std::uint64_t read_ = 0;
    std::optional<FileFacts> seen_;  // at the last look
    std::optional<std::chrono::steady_clock::time_point> unexplained_since_;
    std::string head_, tail_;  // the first and the last bytes read, ENDS at most
    bool spoiled_ = false;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace kestrabel
