#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrabel {

// Replaces target with text so that a crash or power cut leaves either the old or the
// new document: the text goes to "{target}.tmp", is flushed to disk, then renamed over
// the target, and the folder is synced. Throws FileSystemError; the old target stays.
void atomic_replace(const std::filesystem::path& target, std::string_view text);

// The same for text kept in pieces, written one after another, so that a large document
// need not be joined into one copy first.
void atomic_replace(const std::filesystem::path& target, std::span<const std::string_view> pieces);

// As atomic_replace, for text partly reused from an earlier write: another thread writes and
// syncs "{target}.tmp" while `check` confirms on this one that the text is still right. Only
// when check returns true is the target replaced (and the folder synced); otherwise the
// temporary file is removed and the target stays. Returns what check returned.
bool atomic_replace_if(const std::filesystem::path& target,
                       std::span<const std::string_view> pieces,
                       const std::function<bool()>& check);

// Whether an operation failed because the disk (or the user's quota on it) has no room left.
bool is_disk_full(const std::error_code& error);

// Whether the volume of folder has less room left than bytes. Some file systems report a
// full disk as an input/output error, so a failed write is judged by the room as well.
bool no_room_for(const std::filesystem::path& folder, std::uintmax_t bytes);

// Throws FileSystemError "{what} {path}: {reason}" for an errno value; DiskFull when the disk
// is full.
[[noreturn]] void fail_errno(const std::string& what, const std::filesystem::path& path, int error);

// Writes text straight to path, replacing it (reports and other files that are not state).
void write_text_file(const std::filesystem::path& path, std::string_view text);

// Every file the program writes in a destination, the state folder or a log is opened so that
// nothing planted under its name can carry the bytes elsewhere: a link (on Windows, a reparse
// point) is never followed, and anything but a plain file with this one name is refused with
// FileSystemError "Refusing to write {path}: it is a link or not a plain file." The temporary
// files of atomic_replace and the files of write_text_file are opened this way.
enum class WriteFrom { Start, End };

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using WrittenFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens path as above, emptied (Start) or to add to its end (End), creating it when absent with
// permissions (POSIX mode bits; ignored on Windows). Throws FileSystemError. What the program
// writes itself names the person's cloud files, so by default it is the user's alone; files
// the person backed up are never written through here.
WrittenFile open_for_writing(const std::filesystem::path& path, WriteFrom from,
                             int permissions = 0600);

// Adds text to the end of path, opened as open_for_writing does. Throws FileSystemError.
void append_text_file(const std::filesystem::path& path, std::string_view text);

// Whole file as bytes; throws FileSystemError.
std::string read_text_file(const std::filesystem::path& path);

// Flushes a file's bytes to the disk. Throws FileSystemError.
void sync_file(const std::filesystem::path& path);

// Makes entries created or renamed in folder durable (nothing to do on Windows).
void sync_folder(const std::filesystem::path& folder);

// A destination's ".adobe-backup" folder, which lists every cloud name: created private to the
// user (the destination and its missing parents keep the modes of their kind), and narrowed to
// the user when it is ours and was made open to others before. Returns the folder. Throws
// std::filesystem::filesystem_error as std::filesystem::create_directories does.
std::filesystem::path open_state_folder(const std::filesystem::path& destination);

// Creates folder and every missing folder above it private to the user. Throws
// std::filesystem::filesystem_error as std::filesystem::create_directories does.
void create_private_folders(const std::filesystem::path& folder);

// The path with ".tmp" appended to its file name.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

}  // namespace kestrabel
