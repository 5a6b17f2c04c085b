#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// What installing and checking files needs of the system. Each platform has a file of its own
// (storage_posix.cpp, storage_windows.cpp) and the build picks one.

namespace kestrabel::storage_system {

struct ReadCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using ReadFile = std::unique_ptr<std::FILE, ReadCloser>;

// Opens path to read its bytes. Throws FileSystemError.
ReadFile open_for_reading(const std::filesystem::path& path);

// What one character costs of a name's length limit: UTF-8 bytes here, UTF-16 units on Windows.
std::size_t name_units(char32_t c);

// Whether a path given as text names a drive of its own ("D:x" on Windows; never elsewhere).
bool names_a_drive(std::string_view path);

// SHA-256 of a whole file read through buffer (chunk bytes at a time); size counts the bytes
// read. A FIFO put in the file's place is never waited on; with follow_link false, neither is a
// link followed where the system can refuse one. Throws FileSystemError.
std::string hash_file(const std::filesystem::path& path, char* buffer, std::size_t chunk,
                      std::uint64_t& size, bool follow_link);

// A file below root as reached by its names alone, no link followed: the problem ("missing",
// "not a regular file", "size differs" when not of `bytes`), or "" and what it holds.
struct FileBelow {
    std::string problem;
    std::string sha256;
    std::uint64_t size = 0;
    static FileBelow with_problem(std::string problem) {
        FileBelow found;
        found.problem = std::move(problem);
        return found;
    }
};

// Reads root/relative (names only, none of them empty, "." or ".."), each folder from root on
// opened without following a link and the file read through what was opened, so that no folder
// turned into a link since any earlier look can lead it elsewhere. Nothing when a link is met
// on the way (the caller then resolves the whole path). Throws FileSystemError when the file
// cannot be read.
std::optional<FileBelow> read_below(const std::filesystem::path& root,
                                    const std::filesystem::path& relative, std::int64_t bytes,
                                    char* buffer, std::size_t chunk);

// Puts the staging file under base or its first free numbered name, never replacing anything
// that has the name; returns where. Throws FileSystemError.
std::filesystem::path move_to_free_name(const std::filesystem::path& temporary,
                                        const std::filesystem::path& base);

// base with " (n)" before its suffix: "photo (2).jpg". Shared by both platforms' files.
std::filesystem::path numbered(const std::filesystem::path& base, std::size_t n);

}  // namespace kestrabel::storage_system
