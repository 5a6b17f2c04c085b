#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/file_digest.h"

// What reading a file beside its writer needs of the system. Each platform has a file of its
// own (file_digest_posix.cpp, file_digest_windows.cpp) and the build picks one.

namespace kestrabel::file_digest_system {

// A file opened to read while another program still writes, renames or deletes it.
using ReadHandle = std::intptr_t;
inline constexpr ReadHandle NO_FILE = -1;

// Opens the regular file at path, a link there not followed; NO_FILE when it cannot.
ReadHandle open_shared(const std::filesystem::path& path);
void close_shared(ReadHandle file);

std::optional<FileFacts> facts_of(ReadHandle file);
std::optional<FileFacts> facts_at(const std::filesystem::path& path);

// Reads up to size bytes from offset on: how many, 0 at the end, -1 when reading failed.
std::int64_t read_at(ReadHandle file, std::uint64_t offset, char* buffer, std::size_t size);

// The first offset from `from` on that holds no written byte, or `size` when there is none
// before it (always where the system cannot tell).
std::uint64_t next_gap(ReadHandle file, std::uint64_t from, std::uint64_t size);

// Waits until the file's written bytes are on the disk, where they are then recorded; nothing
// where the system has no such call.
void settle(ReadHandle file);

// Starts writing those bytes to the disk without waiting for them; nothing where the system
// has no such call.
void start_write_back(ReadHandle file, std::uint64_t offset, std::uint64_t bytes);

}  // namespace kestrabel::file_digest_system
