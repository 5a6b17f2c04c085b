#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// What the system itself must do for the modules that write, move, lock and date files. Each
// platform has a file of its own (system_files_posix.cpp, system_files_windows.cpp) and the
// build picks one; nothing above needs to know which system it runs on. The public writing
// calls of atomic_file.h that depend on the system (open_for_writing, sync_file, sync_folder)
// live in the same two files.

namespace kestrabel::system_files {

// Throws FileSystemError "{what} {path}: {reason}" for the calling thread's last system error
// (errno, or GetLastError on Windows); DiskFull when the disk is full.
[[noreturn]] void fail_last_error(const std::string& what, const std::filesystem::path& path);

// Whether an error in the system's own codes means no room left (errno values are judged by
// is_disk_full itself).
bool system_disk_full(const std::error_code& error);

// Writes pieces to path opened as open_for_writing does, flushed to the disk when sync.
void write_durably(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                   bool sync);

// Moves from over to in one step, so that after a crash to is the old file or the new one.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves from to to unless anything, even a dangling link, has that name: true when moved, false
// when the name is taken, nothing when the file system cannot refuse to replace.
std::optional<bool> rename_unless_taken(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Calendar fields of a moment in UTC and in the user's time zone; nothing when the system
// cannot tell (a moment beyond its calendar).
std::optional<std::tm> utc_fields(std::time_t seconds);
std::optional<std::tm> local_fields(std::time_t seconds);

// A lock file held open: locking it excludes other processes until it is closed.
using LockFile = std::intptr_t;
// Opens or creates file, never through a link. Throws FileSystemError.
LockFile open_lock_file(const std::filesystem::path& file);
// An exclusive lock without waiting; false when another process holds it.
bool try_lock(LockFile file);
// Replaces the file's text with who holds it (only shown to a waiting run, so unchecked).
void write_holder(LockFile file, const std::string& text);
// Closes the file, and with it the lock.
void close_lock_file(LockFile file);

// Fills bytes from the system's cryptographic random source. Throws std::runtime_error.
void random_bytes(std::span<unsigned char> bytes);

long process_id();
std::string host_name();

}  // namespace kestrabel::system_files
