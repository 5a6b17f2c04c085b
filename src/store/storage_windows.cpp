/*
 * Implements the Windows side of the storage helpers: opening files by wide-character path,
 * hashing them in chunks, measuring names, checking a file against its recorded size and moving a
 * temporary file to an unused name. hash_file opens its input through open_for_reading, so both
 * report an unreadable file as a FileSystemError.
 */
#include "store/storage_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/errors.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/system_files.h"

namespace kestrabel::storage_system {
namespace fs = std::filesystem;

ReadFile open_for_reading(const fs::path& path) {
    ReadFile file(_wfopen(path.c_str(), L"rb"));
    if (!file) {
        throw FileSystemError("Could not read " + path_text(path) + ": " + std::strerror(errno));
    }
    return file;
}

// Counts UTF-16 code units, the form Windows names take: a character from U+10000 up needs a
// surrogate pair, so U+1F600 counts as 2.
std::size_t name_units(char32_t c) {
    return c < 0x10000 ? 1 : 2;
}

bool names_a_drive(std::string_view path) {
    return path.find(':') != std::string_view::npos;
}

std::string hash_file(const fs::path& path, char* buffer, std::size_t chunk, std::uint64_t& size,
                      bool) {
    ReadFile file = open_for_reading(path);
    std::setvbuf(file.get(), nullptr, _IONBF, 0);  // whole chunks go straight to our buffer
    Sha256 hash;
    size = 0;
    for (;;) {
        const size_t n = std::fread(buffer, 1, chunk, file.get());
        hash.update(buffer, n);
        size += n;
        // A short read means the end or an error, and ferror after the loop tells them apart.
        // chunk must be above zero, or this test never holds.
        if (n < chunk) break;
    }
    if (std::ferror(file.get())) throw FileSystemError("Could not read " + path_text(path) + ".");
    return hash.hex();
}

// Gives no value for a symbolic link, an empty string for a regular file of the expected size,
// else the reason. symlink_status looks at the link itself, not its target.
std::optional<std::string> name_problem(const fs::path& file, std::int64_t bytes) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (fs::is_symlink(status)) return std::nullopt;
    if (!fs::exists(status)) return "missing";
    if (!fs::is_regular_file(status)) return "not a regular file";
    const auto size = fs::file_size(file, error);
    if (error) return "missing";
    return static_cast<std::int64_t>(size) == bytes ? "" : "size differs";
}

// Windows refuses a name already taken, whatever holds it, so nothing is ever replaced and no
// placeholder is needed.
fs::path move_to_free_name(const fs::path& temporary, const fs::path& base) {
    for (std::size_t n = 0;; ++n) {
        const fs::path candidate = n == 0 ? base : numbered(base, n);
        if (*system_files::rename_unless_taken(temporary, candidate)) return candidate;
    }
}

}  // namespace kestrabel::storage_system
