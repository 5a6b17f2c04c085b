#include "store/manifest_view.h"

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "store/manifest_sql.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

Database open_database(const fs::path& file, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_text(file).c_str(), &db, flags, nullptr);
    Database owned(db);
    if (rc != SQLITE_OK) throw std::runtime_error(db ? sqlite3_errmsg(db) : "out of memory");
    return owned;
}

std::vector<RecordedFile> read_records(sqlite3* db) {
    std::vector<RecordedFile> records;
    try {
        // A file an incremental run took over from an earlier scan has one record per queue; it
        // is one file to check.
        Statement query(db, "SELECT DISTINCT path, bytes, sha256 FROM downloads ORDER BY path");
        while (query.step())
            records.push_back({query.text(0), query.integer(1), query.text(2)});
    } catch (const std::runtime_error&) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    return records;
}

// SQLite's header says so with 2 in its bytes 18 and 19 (the write and read versions).
bool in_wal_mode(const fs::path& manifest) {
    std::ifstream file(manifest, std::ios::binary);
    char header[20] = {};
    return file.read(header, sizeof header) && header[18] == 2 && header[19] == 2;
}

fs::path with_suffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

// Copies the companion file of a database ("-journal", "-wal") when there is one.
void copy_companion(const fs::path& database, const fs::path& copy, const char* suffix) {
    const fs::path from = with_suffix(database, suffix);
    if (fs::exists(from)) fs::copy_file(from, with_suffix(copy, suffix));
}

// A manifest in write-ahead-log mode would get "-wal" and "-shm" files beside it even from a
// read-only open, and a run that was interrupted mid-write leaves a journal that only a
// writer may roll back. The destination stays untouched: both are read from a private copy
// with the log or journal that holds the last commits.
std::vector<RecordedFile> read_through_private_copy(const fs::path& manifest) {
    const fs::path folder = fs::temp_directory_path() / ("kestrabel-verify-" + random_hex32());
    struct Removal {
        fs::path folder;
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removal{folder};
    try {
        // The copy lists every recorded name, like the manifest itself.
        create_private_folders(folder);
        const fs::path copy = folder / manifest.filename();
        fs::copy_file(manifest, copy);
        copy_companion(manifest, copy, "-journal");
        copy_companion(manifest, copy, "-wal");
        const Database db = open_database(copy, SQLITE_OPEN_READWRITE);
        return read_records(db.get());
    } catch (const fs::filesystem_error& error) {
        throw std::runtime_error(error.code().message());
    }
}

}  // namespace

std::vector<RecordedFile> recorded_files(const fs::path& manifest) {
    std::error_code ignored;
    if (in_wal_mode(manifest) || fs::exists(with_suffix(manifest, "-wal"), ignored))
        return read_through_private_copy(manifest);
    // Read-only: in rollback-journal mode opening creates nothing and no journal is written.
    const Database db = open_database(manifest, SQLITE_OPEN_READONLY);
    try {
        return read_records(db.get());
    } catch (const std::runtime_error&) {
        if (sqlite3_extended_errcode(db.get()) != SQLITE_READONLY_ROLLBACK) throw;
    }
    return read_through_private_copy(manifest);
}

}  // namespace kestrabel
