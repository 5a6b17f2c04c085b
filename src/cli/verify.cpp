// kestrabel-cli verify DESTINATION: checks every installed file the manifest records, the
// way a resumed run decides that a file is already saved, without writing anything.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "store/manifest_sql.h"
#include "store/storage.h"

namespace kestrabel::cli {
namespace {
namespace fs = std::filesystem;

struct Record {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;
};

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

int unusable(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    return 2;
}

// Read-only: in rollback-journal mode opening creates nothing and no journal is written.
Database open_read_only(const fs::path& manifest, std::string& error) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_text(manifest).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    Database owned(db);
    if (rc != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        return nullptr;
    }
    return owned;
}

bool read_records(sqlite3* db, std::vector<Record>& records, std::string& error) {
    try {
        // A file an incremental run took over from an earlier scan has one record per queue; it
        // is one file to check.
        Statement query(db, "SELECT DISTINCT path, bytes, sha256 FROM downloads ORDER BY path");
        // The whole text of a path, a NUL inside it too, so that such a record fails.
        while (query.step())
            records.push_back({query.text(0), query.integer(1), query.text(2)});
        return true;
    } catch (const std::runtime_error&) {
        error = sqlite3_errmsg(db);
        return false;
    }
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
bool copy_companion(const fs::path& database, const fs::path& copy, const char* suffix,
                    std::error_code& failed) {
    const fs::path from = with_suffix(database, suffix);
    if (!fs::exists(from, failed)) return !failed;
    return fs::copy_file(from, with_suffix(copy, suffix), failed);
}

// A manifest in write-ahead-log mode would get "-wal" and "-shm" files beside it even from a
// read-only open, and a run that was interrupted mid-write leaves a journal that only a
// writer may roll back. The destination stays untouched: both are read from a private copy
// with the log or journal that holds the last commits.
bool read_through_private_copy(const fs::path& manifest, std::vector<Record>& records,
                               std::string& error) {
    const fs::path copy_folder = fs::temp_directory_path() / ("kestrabel-verify-" + random_hex32());
    std::error_code failed;
    fs::create_directories(copy_folder, failed);
    const fs::path copy = copy_folder / manifest.filename();
    bool ok = !failed && fs::copy_file(manifest, copy, failed) && !failed;
    ok = ok && copy_companion(manifest, copy, "-journal", failed) &&
         copy_companion(manifest, copy, "-wal", failed);
    if (ok) {
        sqlite3* db = nullptr;
        Database owned(nullptr);
        ok = sqlite3_open_v2(path_text(copy).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
             SQLITE_OK;
        owned.reset(db);
        if (!ok) error = db ? sqlite3_errmsg(db) : "out of memory";
        ok = ok && read_records(db, records, error);
    } else if (failed) {
        error = failed.message();
    }
    fs::remove_all(copy_folder, failed);
    return ok;
}

// A path as printed: a NUL inside it shows as "\0".
std::string shown(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

std::string problem_of(RecordChecker& checker, const Record& record) {
    try {
        return checker.problem(record.path, record.bytes, record.sha256);
    } catch (const FileSystemError& error) {
        return std::string("unreadable (") + error.what() + ")";
    }
}

}  // namespace

int run_verify(const std::vector<std::string>& args) {
    if (args.size() != 1) return unusable("Usage: kestrabel-cli verify DESTINATION");
    const fs::path root = resolve_path(expand_user(args[0]));
    const fs::path manifest = root / path_from_text(STATE_FOLDER) / path_from_text(MANIFEST_FILE);
    std::error_code ignored;
    if (!fs::is_regular_file(manifest, ignored)) {
        return unusable("No backup manifest was found in " + path_text(root) +
                        "; choose the folder you backed up into.");
    }
    std::string error;
    std::vector<Record> records;
    bool read = false;
    if (in_wal_mode(manifest) || fs::exists(with_suffix(manifest, "-wal"), ignored)) {
        read = read_through_private_copy(manifest, records, error);
    } else {
        Database db = open_read_only(manifest, error);
        read = db && read_records(db.get(), records, error);
        if (!read && db && sqlite3_extended_errcode(db.get()) == SQLITE_READONLY_ROLLBACK) {
            records.clear();
            read = read_through_private_copy(manifest, records, error);
        }
    }
    if (!read) {
        return unusable("The backup manifest in " + path_text(root) + " could not be read (" +
                        error + ").");
    }

    RecordChecker checker(root);
    size_t failed = 0;
    for (const auto& record : records) {
        const std::string problem = problem_of(checker, record);
        if (problem.empty()) continue;
        ++failed;
        std::printf("%s: %s\n", shown(record.path).c_str(), problem.c_str());
    }
    std::printf("Checked %zu files: %zu verified, %zu failed.\n", records.size(),
                records.size() - failed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace kestrabel::cli
