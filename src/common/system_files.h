#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
// Opens or creates file (0600), never through a link and without waiting. Anything but a plain
// file with this one name, owned by the user where the system has owners, is refused with
// FileSystemError "Refusing to use {file}: {why} Remove it, then try again."
LockFile open_lock_file(const std::filesystem::path& file);
// An exclusive lock without waiting; false when another process holds it.
bool try_lock(LockFile file);
// Replaces the file's text with who holds it (only shown to a waiting run, so unchecked).
void write_holder(LockFile file, const std::string& text);
// The holder's text as the file holds it now (read through the open file, never by name).
std::string read_holder(LockFile file);
// Closes the file, and with it the lock.
void close_lock_file(LockFile file);

// Fills bytes from the system's cryptographic random source. Throws std::runtime_error.
void random_bytes(std::span<unsigned char> bytes);

// Why a file just opened for writing may not hold private lines: "" when it is this user's own
// and others cannot read it (narrowed first when they could), the reason otherwise. Windows
// leaves that to the folder the file is in, as the user's own folders keep others out.
std::string private_file_problem(std::FILE* file);

// Whether path itself, a link there not followed, belongs to the user running the program
// (always on Windows, where the user's own folders are where such paths lie).
bool owned_by_us(const std::filesystem::path& path);

// Creates folder, private to the user from the first moment where the system has such modes;
// false with error set when it could not, false without error when it existed already.
bool create_private_folder(const std::filesystem::path& folder, std::error_code& error);

// Takes group and others' access away from folder when it is a real folder of the user's own
// (a link is left as it is); nothing on Windows, where folders inherit the user's own access.
void narrow_folder_to_owner(const std::filesystem::path& folder);

// Whether the program runs as the system's superuser (root), where a browser refuses its sandbox.
bool running_as_superuser();

// The longest path of a local socket, which the browser makes in the temporary folder;
// nothing where it makes none.
std::optional<std::size_t> socket_path_limit();

long process_id();
std::string host_name();

}  // namespace kestrabel::system_files
