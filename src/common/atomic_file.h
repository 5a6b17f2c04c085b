#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrabel {

// Replaces target with text so that a crash or power cut leaves either the old or the
// new document: the text goes to "{target}.tmp", is flushed to disk, then renamed over
// the target, and the folder is synced. Throws FileSystemError; the old target stays.
void atomic_replace(const std::filesystem::path& target, std::string_view text);

// Writes text straight to path, replacing it (reports and other files that are not state).
void write_text_file(const std::filesystem::path& path, std::string_view text);

// Whole file as bytes; throws FileSystemError.
std::string read_text_file(const std::filesystem::path& path);

// Flushes a file's bytes to the disk. Throws FileSystemError.
void sync_file(const std::filesystem::path& path);

// Makes entries created or renamed in folder durable (nothing to do on Windows).
void sync_folder(const std::filesystem::path& folder);

// The path with ".tmp" appended to its file name.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

}  // namespace kestrabel
