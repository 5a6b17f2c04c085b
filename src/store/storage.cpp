#include "store/storage.h"

#include "store/manifest_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/system_files.h"
#include "common/utf8.h"
#include "store/storage_system.h"

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

using storage_system::hash_file;
using storage_system::move_to_free_name;
using storage_system::name_units;
using storage_system::names_a_drive;
using storage_system::open_for_reading;
using storage_system::read_below;
using storage_system::ReadFile;

// Counted in code points, unlike MAX_NAME_UNITS, which counts what the file system stores; a name
// must meet both limits.
constexpr size_t MAX_NAME = 150;
constexpr size_t MAX_KEPT_SUFFIX = 20;
// 1 MiB, the size of the buffer that hash_file gets; any buffer passed to content_problem must be
// at least this long.
constexpr size_t CHUNK = 1 << 20;
constexpr size_t HEAD = 512;

// ---- Names ---------------------------------------------------------------------------

bool is_forbidden(char32_t c) {
    // Control characters and the characters Windows refuses in names; the slash is also the
    // separator elsewhere, so one cloud name can never become two path levels.
    return c < 32 || std::u32string_view(U"<>:/\\|?*\"").find(c) != std::u32string_view::npos;
}

// Strips white space from both ends, then dots and spaces from the end only: " report. . " becomes
// "report", ".config" keeps its dot and "..." becomes empty, which callers must handle.
std::u32string trimmed(std::u32string name) {
    size_t start = 0;
    while (start < name.size() && is_white_space(name[start]))
        ++start;
    size_t end = name.size();
    while (end > start && is_white_space(name[end - 1]))
        --end;
    while (end > start && (name[end - 1] == U'.' || name[end - 1] == U' '))
        --end;
    return name.substr(start, end - start);
}

// "(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\..*)?" over the whole name, ignoring case.
bool is_device_name(std::u32string_view name) {
    // Only the part before the first dot decides, so "con.tar.gz" is a device name, while "COM10"
    // is not: its base has five characters.
    std::u32string_view base = name.substr(0, name.find(U'.'));
    std::string upper;
    for (char32_t c : base) {
        if (c >= 0x80) return false;
        upper += static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c);
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// Position of the last dot, or the name's length when there is no suffix. Leading dots do not
// start one: ".gitignore" gives 10, its length, while "archive.tar.gz" gives 11, the start of
// ".gz".
size_t suffix_start(std::u32string_view name) {
    size_t first = name.find_first_not_of(U'.');
    if (first == std::u32string_view::npos) return name.size();
    size_t dot = name.rfind(U'.');
    return dot == std::u32string_view::npos || dot < first ? name.size() : dot;
}

// File systems limit a name to 255 UTF-8 bytes (Linux) or UTF-16 units (Windows); a little is
// left for the " (12)" of a numbered name.
constexpr size_t MAX_NAME_UNITS = 240;

bool fits_file_system(std::u32string_view name) {
    size_t units = 0;
    for (char32_t c : name) {
        units += name_units(c);
    }
    return units <= MAX_NAME_UNITS;
}

// Cuts the stem and keeps up to 20 characters of suffix. A name of 200 characters ending in ".psd"
// keeps 146 of its stem, 150 in all. Where units are UTF-8 bytes, 96 three-byte characters plus
// ".pdf" make 292 units, so the loop cuts the stem to 78 characters: 234 + 4 = 238.
std::u32string shortened(const std::u32string& name) {
    if (name.size() <= MAX_NAME && fits_file_system(name)) return name;
    std::u32string kept = name.substr(suffix_start(name)).substr(0, MAX_KEPT_SUFFIX);
    // Cannot underflow: kept is a part of name and at most 20 long, so it exceeds neither operand
    // of min.
    std::u32string stem = name.substr(0, std::min(name.size(), MAX_NAME) - kept.size());
    while (!stem.empty() && !fits_file_system(stem + kept))
        stem.pop_back();
    // The cut may leave a space or dot at the end, which Windows would silently drop.
    std::u32string result = trimmed(stem + kept);
    return result.empty() ? U"untitled" : result;
}

// ---- Files ---------------------------------------------------------------------------

std::string read_head(const fs::path& path) {
    ReadFile file = open_for_reading(path);
    std::string head(HEAD, '\0');
    // A file shorter than HEAD gives a shorter string, and an empty file an empty one. A short
    // count may also mean a failed read, which ferror tells apart.
    head.resize(std::fread(head.data(), 1, HEAD, file.get()));
    if (std::ferror(file.get())) throw FileSystemError("Could not read " + path_text(path) + ".");
    return head;
}

bool is_web_page(std::string_view head) {
    size_t start = head.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos) return false;
    // 14 is the length of "<!doctype html", the longer of the two openings; lowering the case
    // makes "<!DOCTYPE HTML" match too.
    std::string rest = ascii_lower(std::string(head.substr(start, 14)));
    return rest.starts_with("<!doctype html") || rest.starts_with("<html");
}

std::string_view signature_of(std::string_view lower_suffix) {
    using namespace std::string_view_literals;
    // The sv literals keep their length across the NUL bytes. As plain C strings the .psd and .psb
    // entries would both end after "8BPS" and no longer differ.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SIGNATURES{{
        {".psd", "8BPS\x00\x01"sv},
        {".psb", "8BPS\x00\x02"sv},
        {".png", "\x89PNG\r\n\x1a\n"sv},
        {".jpg", "\xFF\xD8\xFF"sv},
        {".jpeg", "\xFF\xD8\xFF"sv},
        {".pdf", "%PDF-"sv},
    }};
    for (const auto& [suffix, signature] : SIGNATURES) {
        if (suffix == lower_suffix) return signature;
    }
    // Empty means that no signature is known for the suffix; validate_file then skips that check.
    return {};
}

// ---- Checking records ----------------------------------------------------------------

// Names below the root, none of them empty, "." or "..": only such a path may be walked from
// the root name by name. Anything else is resolved whole.
bool is_plain_relative(std::string_view path) {
    // Splits at each separator and refuses the path at the first bad name. A leading separator, a
    // doubled one and a trailing one each produce an empty name, so "/a", "a//b" and "a/" are
    // refused, as is the empty path.
    if (names_a_drive(path)) return false;
    for (size_t start = 0;;) {
        const size_t end = path.find_first_of(path_separators(), start);
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string content_problem(const fs::path& file, std::int64_t bytes, std::string_view sha256,
                            char* buffer) {
    std::uint64_t size = 0;
    const std::string actual = hash_file(file, buffer, CHUNK, size, true);
    // The size may have changed since it was compared.
    if (static_cast<std::int64_t>(size) != bytes) return "size differs";
    return actual == sha256 ? std::string() : "content differs";
}

// Every name from the root on, links followed wherever they lead.
std::string walked_problem(const fs::path& root, std::string_view path, std::int64_t bytes,
                           std::string_view sha256, char* buffer) {
    const fs::path file = resolve_path(root / path_from_text(path));
    if (!is_inside(file, root)) return "outside the root";
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (!fs::exists(status)) return "missing";
    if (!fs::is_regular_file(status)) return "not a regular file";
    const auto size = fs::file_size(file, error);
    if (error) return "missing";
    if (static_cast<std::int64_t>(size) != bytes) return "size differs";
    return content_problem(file, bytes, sha256, buffer);
}

// The size and SHA-256 of a file just installed: those read while it arrived when it is still
// that file with the same size and modified stamp, as a move keeps them; else read now.
std::pair<std::int64_t, std::string> installed_content(const fs::path& installed,
                                                       const std::optional<FileDigest>& arrived) {
    if (arrived && file_facts(installed) == arrived->file)
        return {static_cast<std::int64_t>(arrived->file.bytes), arrived->sha256};
    const auto bytes = static_cast<std::int64_t>(fs::file_size(installed));
    return {bytes, digest(installed)};
}

// A file installed but left unrecorded goes back to staging: its planned name stays free for
// the next try, and no copy the manifest does not know of is left below the root.
void put_back(const fs::path& installed, const fs::path& temporary) {
    try {
        std::optional<bool> moved = system_files::rename_unless_taken(installed, temporary);
        if (!moved && !fs::exists(fs::symlink_status(temporary))) {
            fs::rename(installed, temporary);  // staging is ours: nothing else takes the name
            moved = true;
        }
        if (!moved || !*moved) return;
        sync_folder(temporary.parent_path());
        sync_folder(installed.parent_path());
    } catch (const std::exception&) {
        // The failure to record is the one to report; the file then stays, whole, at its name.
    }
}

// Creates folder with its missing parents; returns the folders it made, deepest first, so
// that their entries can be made durable together with the file installed in them.
std::vector<fs::path> create_folders(const fs::path& folder) {
    // Walks up until something exists, before anything is created, since afterwards nothing would
    // be missing. With root/a present, a target of root/a/b/c gives root/a/b/c, then root/a/b.
    // symlink_status makes a dangling link count as present.
    std::vector<fs::path> missing;
    for (fs::path at = folder; !fs::exists(fs::symlink_status(at)); at = at.parent_path()) {
        missing.push_back(at);
        // The top of a path is its own parent; without this stop the loop would never end when
        // even that does not exist.
        if (at == at.parent_path()) break;
    }
    fs::create_directories(folder);
    return missing;
}

// ---- Database ------------------------------------------------------------------------

const char* CREATE_TABLES = R"(
CREATE TABLE IF NOT EXISTS downloads (
    account TEXT NOT NULL,
    asset TEXT NOT NULL,
    revision TEXT NOT NULL,
    path TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    finished TEXT NOT NULL,
    modified TEXT,
    PRIMARY KEY (account, asset, revision)
);
CREATE TABLE IF NOT EXISTS folder_names (
    remote TEXT PRIMARY KEY,
    local TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS failed_files (
    snapshot TEXT NOT NULL,
    asset TEXT NOT NULL,
    name TEXT NOT NULL,
    error TEXT NOT NULL,
    failed_at TEXT NOT NULL,
    PRIMARY KEY (snapshot, asset)
);
)";

// Made by the first Express phase of a destination, so a manifest of downloads alone keeps
// the tables it always had.
const char* CREATE_EXPORT_PLANS = R"(
CREATE TABLE IF NOT EXISTS express_projects (
    snapshot TEXT NOT NULL,
    asset TEXT NOT NULL,
    formats TEXT NOT NULL,
    PRIMARY KEY (snapshot, asset)
))";

bool has_column(sqlite3* db, const char* table, std::string_view column) {
    Statement columns(db, "SELECT name FROM pragma_table_info(?)");
    columns.bind(1, std::string_view(table));
    while (columns.step()) {
        if (columns.text(0) == column) return true;
    }
    return false;
}

// Manifests written before records kept the item's modified stamp gain the column at the
// end, where new manifests have it; their old records stay without a stamp and so are never
// taken for an unchanged item.
void add_missing_columns(sqlite3* db) {
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so an old one needs the column
    // added separately, and before the index below, which names it.
    if (!has_column(db, "downloads", "modified")) {
        execute(db, "ALTER TABLE downloads ADD COLUMN modified TEXT");
    }
    execute(db, "CREATE INDEX IF NOT EXISTS downloads_by_version ON downloads (asset, modified)");
}

sqlite3* open_manifest(const fs::path& file) {
    // SQLite would make the file as the umask allows, and its journals as the file is; an
    // empty file is an empty database.
    if (!fs::exists(fs::symlink_status(file))) open_for_writing(file, WriteFrom::End, 0600);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_text(file).c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("The backup manifest could not be opened: " + reason);
    }
    return db;
}

// The columns every statement of this module relies on, by table. `modified` is left out: an
// older manifest gains it on opening.
const std::pair<const char*, std::vector<std::string_view>> EXPECTED_TABLES[] = {
    {"downloads", {"account", "asset", "revision", "path", "bytes", "sha256", "finished"}},
    {"folder_names", {"remote", "local"}},
    {"failed_files", {"snapshot", "asset", "name", "error", "failed_at"}},
    {"express_projects", {"snapshot", "asset", "formats"}},
};

struct ManifestCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// The first row of a one-column query, or nullopt when it has none; SQLite's reason in
// `error` when the query cannot run.
std::optional<std::string> first_text(sqlite3* db, const std::string& sql, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return std::nullopt;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        return std::string(text ? text : "");
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    return std::nullopt;
}

std::string sqlite_problem(int code, const std::string& reason) {
    if (code == SQLITE_NOTADB) return "it is not a SQLite database";
    return "SQLite reports “" + reason + "”";
}

std::string tables_problem(sqlite3* db) {
    std::string error;
    const auto any = first_text(db, "SELECT name FROM sqlite_master WHERE type = 'table'", error);
    if (!error.empty()) return sqlite_problem(sqlite3_errcode(db), error);
    if (!any) return {};  // a manifest that a run ended before creating its tables
    for (const auto& [table, columns] : EXPECTED_TABLES) {
        const std::string quoted = std::string("'") + table + "'";
        const bool present = first_text(db,
                                        "SELECT name FROM sqlite_master WHERE type = 'table' "
                                        "AND name = " +
                                            quoted,
                                        error)
                                 .has_value();
        if (!error.empty()) return sqlite_problem(sqlite3_errcode(db), error);
        if (!present) {
            // Made later by the program itself when missing; a manifest without downloads is
            // some other database.
            if (std::string_view(table) == "downloads")
                return "it holds no “downloads” table, so it is not a backup manifest";
            continue;
        }
        for (const std::string_view column : columns) {
            const bool found = first_text(db,
                                          "SELECT name FROM pragma_table_info(" + quoted +
                                              ") WHERE name = '" + std::string(column) + "'",
                                          error)
                                   .has_value();
            if (!error.empty()) return sqlite_problem(sqlite3_errcode(db), error);
            if (!found) {
                return "its “" + std::string(table) + "” table has no “" + std::string(column) +
                       "” column";
            }
        }
    }
    return {};
}

// Why the manifest file cannot be used, in plain words; empty when it can.
std::string manifest_file_problem(const fs::path& file) {
    sqlite3* raw = nullptr;
    // Read and write, as the store opens it: a journal left by a killed run is rolled back
    // here, where a read-only look would take the manifest for unreadable.
    const int rc = sqlite3_open_v2(path_text(file).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, ManifestCloser> db(raw);
    if (rc != SQLITE_OK) return sqlite_problem(rc, raw ? sqlite3_errmsg(raw) : "out of memory");
    std::string error;
    const auto verdict = first_text(raw, "PRAGMA quick_check", error);
    if (!error.empty()) return sqlite_problem(sqlite3_errcode(raw), error);
    if (verdict != "ok") return "it is damaged (SQLite reports “" + verdict.value_or("") + "”)";
    return tables_problem(raw);
}

// ---- Folders -------------------------------------------------------------------------

// A file (or anything else that is neither a folder nor a link, which the checks after
// follow) holds the name, so no folder can be made there.
bool blocked_by_file(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    return fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

// "name (n)" as a safe name itself: a name already at the length limit is cut to make room for
// the number, so that later runs find the remembered name still valid and use it again.
std::string numbered_folder_name(const std::string& name, size_t n) {
    // A name of 150 characters with n = 2 loses its last four to make room for " (2)". The stem is
    // trimmed after the cut, so no space or dot is left before the number.
    const std::u32string number = utf8_decode(" (" + std::to_string(n) + ")");
    std::u32string stem = utf8_decode(name);
    while (!stem.empty() &&
           (stem.size() + number.size() > MAX_NAME || !fits_file_system(stem + number))) {
        stem.pop_back();
    }
    stem = trimmed(std::move(stem));
    return utf8_encode((stem.empty() ? U"untitled" : stem) + number);
}

std::string free_folder_name(const fs::path& parent, const std::string& name) {
    // Numbering starts at "name (1)". Whatever holds a candidate makes it taken, even a folder or
    // a dangling link.
    for (size_t n = 1;; ++n) {
        std::string candidate = numbered_folder_name(name, n);
        if (!fs::exists(fs::symlink_status(parent / path_from_text(candidate)))) return candidate;
    }
}

// The name on disk, below parent, of the cloud folder folders[level]: its safe name, unless a
// file holds that name. Then it gets the first free "name (n)", kept in the manifest under the
// cloud path so that every later run puts its files in the same place.
std::string folder_name_on_disk(sqlite3* db, const std::vector<std::string>& folders, size_t level,
                                const fs::path& parent) {
    const std::string remote = dump_line(Json(std::vector<std::string>(
        folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(level) + 1)));
    Statement chosen(db, "SELECT local FROM folder_names WHERE remote = ?");
    if (chosen.bind(1, remote).step()) {
        const std::string local = chosen.text(0);
        if (safe_name(local) == local && !blocked_by_file(parent / path_from_text(local))) {
            return local;
        }
    }
    std::string name = safe_name(folders[level]);
    if (!blocked_by_file(parent / path_from_text(name))) return name;
    name = free_folder_name(parent, name);
    Statement remember(db, "INSERT OR REPLACE INTO folder_names VALUES (?, ?)");
    remember.bind(1, remote).bind(2, name).step();
    return name;
}

// Compared without case on every system: a backup copied from Linux to Windows or a Mac must
// not turn a cloud folder into a state folder there.
bool is_state_folder_name(std::u32string_view name) {
    return name.size() == STATE_FOLDER.size() &&
           std::equal(name.begin(), name.end(), STATE_FOLDER.begin(), [](char32_t a, char b) {
               return (a >= U'A' && a <= U'Z' ? a + 32 : a) == static_cast<char32_t>(b);
           });
}

}  // namespace

std::string safe_name(std::string_view value) {
    std::u32string name = utf8_decode(value);
    std::replace_if(name.begin(), name.end(), is_forbidden, U'_');
    name = trimmed(std::move(name));
    if (name.empty()) name = U"untitled";
    if (is_device_name(name) || is_state_folder_name(name)) name.insert(name.begin(), U'_');
    return utf8_encode(shortened(name));
}

// Splits where name_stem does, so the stem followed by the suffix gives the whole name again:
// "a.tar.gz" is "a.tar" and ".gz", and ".profile" is all stem.
std::string name_suffix(std::string_view name) {
    std::u32string points = utf8_decode(name);
    return utf8_encode(std::u32string_view(points).substr(suffix_start(points)));
}

std::string name_stem(std::string_view name) {
    std::u32string points = utf8_decode(name);
    return utf8_encode(std::u32string_view(points).substr(0, suffix_start(points)));
}

std::string digest(const fs::path& path) {
    std::unique_ptr<char[]> chunk(new char[CHUNK]);
    std::uint64_t size = 0;
    return hash_file(path, chunk.get(), CHUNK, size, true);
}

// Throws ValidationError for content that cannot be the file asked for. The suffix comes from the
// path given, so a temporary file must already carry the suffix of its final name for the
// signature check to apply. Suffixes without a known signature pass once the empty and web page
// checks are done.
void validate_file(const fs::path& path) {
    const std::string head = read_head(path);
    if (head.empty()) throw ValidationError("Adobe returned an empty file.");
    if (is_web_page(head)) throw ValidationError("Adobe returned a web page instead of a file.");
    const std::string suffix = name_suffix(path_text(path.filename()));
    std::string_view signature = signature_of(ascii_lower(suffix));
    if (!signature.empty() && !std::string_view(head).starts_with(signature)) {
        throw ValidationError("The downloaded bytes do not match " + suffix + ".");
    }
}

std::string record_problem(const fs::path& root, std::string_view path, std::int64_t bytes,
                           std::string_view sha256) {
    // Makes a checker for this one record; for many records one shared checker saves resolving the
    // same folders and allocating the buffer again.
    return RecordChecker(root).problem(path, bytes, sha256);
}

// The buffer serves every problem() call of this checker, so two threads must not use one checker
// at the same time.
RecordChecker::RecordChecker(fs::path root) : root_(std::move(root)), buffer_(new char[CHUNK]) {}

RecordChecker::~RecordChecker() = default;

std::string RecordChecker::problem(std::string_view path, std::int64_t bytes,
                                   std::string_view sha256) {
    // The file system would read the path only up to the NUL, which names another file.
    if (path.find('\0') != std::string_view::npos) return "not a valid path";
    if (!is_plain_relative(path)) return walked_problem(root_, path, bytes, sha256, buffer_.get());
    const auto found = read_below(root_, path_from_text(path), bytes, buffer_.get(), CHUNK);
    if (!found) return walked_problem(root_, path, bytes, sha256, buffer_.get());
    if (!found->problem.empty()) return found->problem;
    // The size may have changed since it was compared.
    if (static_cast<std::int64_t>(found->size) != bytes) return "size differs";
    return found->sha256 == sha256 ? std::string() : "content differs";
}

BackupStore::BackupStore(const fs::path& destination) {
    const fs::path wanted = resolve_path(expand_user(path_text(destination)));
    fs::create_directories(wanted);
    root = fs::canonical(wanted);
    state = open_state_folder(root);
    db = open_manifest(state / path_from_text(MANIFEST_FILE));
    try {
        // Rollback journal with full syncs: a committed record survives a power cut.
        execute(db, "PRAGMA synchronous = FULL;");
        execute(db, CREATE_TABLES);
        add_missing_columns(db);
    } catch (...) {
        close();
        throw;
    }
}

BackupStore::~BackupStore() {
    close();
}

// May be called more than once: the pointer is cleared, so the destructor does nothing after an
// earlier close. No method that uses db may follow.
void BackupStore::close() {
    if (db != nullptr) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
}

namespace {

// 32 lowercase hexadecimal digits followed by "-" or ".", hence at least 33 characters. Files
// named otherwise are left alone.
bool is_staging_name(const std::string& name) {
    if (name.size() < 33 || (name[32] != '-' && name[32] != '.')) return false;
    return std::all_of(name.begin(), name.begin() + 32,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Goes by names alone, not by whether a file is still being written, so it must run while nothing
// is being staged. Errors are ignored; a file that cannot be removed simply stays.
void BackupStore::remove_staging_leftovers() {
    const fs::path staging = state / path_from_text(STAGING_FOLDER);
    std::error_code error;
    // symlink_status does not follow links, so a staging folder that is itself a link is not
    // entered and nothing is deleted elsewhere.
    if (!fs::is_directory(fs::symlink_status(staging, error))) return;
    // Names are collected first and removed afterwards, because deleting entries during the
    // iteration may change what the iterator still returns.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator entry(staging, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::file_status status = entry->symlink_status(error);
        // An entry that cannot be examined is skipped alone: a successful increment() clears error
        // before the loop tests it.
        if (error || fs::is_directory(status)) continue;
        if (is_staging_name(path_text(entry->path().filename())))
            leftovers.push_back(entry->path());
    }
    for (const auto& leftover : leftovers)
        fs::remove(leftover, error);  // a link goes, never what it points at
}

void check_manifest(const fs::path& destination) {
    const fs::path state = destination / path_from_text(STATE_FOLDER);
    const fs::path file = state / path_from_text(MANIFEST_FILE);
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (!fs::exists(status)) return;
    const std::string problem =
        fs::is_regular_file(status) ? manifest_file_problem(file) : "it is not a file";
    if (problem.empty()) return;
    throw ValidationError("The backup manifest " + path_text(file) + " cannot be used: " + problem +
                          ". Put back a good copy of it, or move it out of " + path_text(state) +
                          " to start a new manifest; the files already saved in " +
                          path_text(destination) +
                          " stay, and the next backup saves them again under numbered names.");
}

std::string disk_full_message(const fs::path& root) {
    return "The disk is full: there is no room left in " + path_text(root) +
           ". Free some space, then resume; finished files are kept.";
}

std::vector<std::string> BackupStore::failed_names(std::string_view snapshot) {
    // Oldest failure first; asset settles the order of failures with the same stamp.
    Statement query(db,
                    "SELECT name FROM failed_files WHERE snapshot = ? ORDER BY failed_at, asset");
    query.bind(1, snapshot);
    std::vector<std::string> names;
    while (query.step())
        names.push_back(query.text(0));
    return names;
}

bool BackupStore::failed(std::string_view snapshot, std::string_view asset) {
    Statement query(db, "SELECT 1 FROM failed_files WHERE snapshot = ? AND asset = ?");
    return query.bind(1, snapshot).bind(2, asset).step();
}

void BackupStore::note_failure(std::string_view snapshot, std::string_view asset,
                               std::string_view name, std::string_view error, SystemTime now) {
    // One row for each snapshot and asset, so a repeated failure replaces the earlier name, error
    // and time. The values follow the column order of CREATE_TABLES.
    Statement insert(db, "INSERT OR REPLACE INTO failed_files VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, snapshot).bind(2, asset).bind(3, name).bind(4, error);
    insert.bind(5, utc_timestamp(now)).step();
}

void BackupStore::prepare_export_plans() {
    execute(db, CREATE_EXPORT_PLANS);
}

std::optional<std::vector<std::string>> BackupStore::export_plan(std::string_view queue,
                                                                 std::string_view project) {
    Statement query(db, "SELECT formats FROM express_projects WHERE snapshot = ? AND asset = ?");
    if (!query.bind(1, queue).bind(2, project).step()) return std::nullopt;
    std::vector<std::string> kinds;
    for (const auto& kind : parse_json(query.text(0)))
        kinds.push_back(kind.get<std::string>());
    return kinds;
}

void BackupStore::keep_export_plan(std::string_view queue, std::string_view project,
                                   const std::vector<std::string>& kinds) {
    Transaction transaction(db);
    Statement replace(db, "INSERT OR REPLACE INTO express_projects VALUES (?, ?, ?)");
    replace.bind(1, queue).bind(2, project).bind(3, dump_line(Json(kinds))).step();
    Statement clear(db, "DELETE FROM failed_files WHERE snapshot = ? AND asset = ?");
    clear.bind(1, queue).bind(2, std::string(project) + ":project").step();
    transaction.commit();
}

bool BackupStore::recorded(std::string_view queue, std::string_view item) {
    if (queue.empty()) return false;
    const RecordKey key = RecordKey::of(queue, item);
    Statement query(db, "SELECT 1 FROM downloads WHERE account = ? AND asset = ? AND revision = ?");
    return query.bind(1, key.account).bind(2, key.asset).bind(3, key.revision).step();
}

bool BackupStore::completed(std::string_view queue, std::string_view item) {
    if (queue.empty()) return false;
    const RecordKey key = RecordKey::of(queue, item);
    Statement query(db,
                    "SELECT path, bytes, sha256 FROM downloads "
                    "WHERE account = ? AND asset = ? AND revision = ?");
    if (!query.bind(1, key.account).bind(2, key.asset).bind(3, key.revision).step()) return false;
    return record_problem(root, query.text(0), query.integer(1), query.text(2)).empty();
}

// The newest record of the same version of the item under another queue whose file is still
// intact. Records of this queue do not count, so neither does an item it already recorded.
std::optional<BackupStore::Copy> BackupStore::intact_earlier_copy(std::string_view queue,
                                                                  std::string_view asset,
                                                                  std::string_view modified,
                                                                  RecordChecker& checker) {
    if (queue.empty() || modified.empty()) return std::nullopt;
    // ?3 is the queue, used both as account and as revision, which is the key adoption writes. For
    // queue q2 and asset a1, a record of q1 qualifies unless (q2, a1, q2) exists. Records whose
    // modified is NULL never match, since NULL equals nothing in SQL.
    Statement earlier(db,
                      "SELECT path, bytes, sha256 FROM downloads "
                      "WHERE asset = ?1 AND modified = ?2 AND account <> ?3 AND NOT EXISTS ("
                      "SELECT 1 FROM downloads WHERE account = ?3 AND asset = ?1 AND revision = ?3)"
                      " ORDER BY finished DESC");
    earlier.bind(1, asset).bind(2, modified).bind(3, queue);
    while (earlier.step()) {
        // Copy takes the hash before the size, while the query returns the size in column 1 and
        // the hash in column 2.
        Copy copy{earlier.text(0), earlier.text(2), earlier.integer(1)};
        try {
            // Rows come newest first; a damaged or missing file only moves the search on to the
            // next older record.
            if (checker.problem(copy.path, copy.bytes, copy.sha256).empty()) return copy;
        } catch (const FileSystemError&) {
            // A copy that cannot be read cannot stand for the item.
        }
    }
    return std::nullopt;
}

std::optional<fs::path> BackupStore::adopt_earlier_copy(std::string_view queue,
                                                        std::string_view asset,
                                                        std::string_view modified, SystemTime now) {
    RecordChecker checker(root);
    const auto copy = intact_earlier_copy(queue, asset, modified, checker);
    if (!copy) return std::nullopt;
    record(RecordKey::of(queue, asset), copy->path, copy->bytes, copy->sha256, modified, now);
    return root / path_from_text(copy->path);
}

std::unordered_set<std::string> BackupStore::adopt_earlier_copies(
    std::string_view queue, const std::vector<std::pair<std::string, std::string>>& items,
    const std::function<void()>& between, SystemTime now) {
    // Each commit waits for the disk; losing the last few on a crash only means they are
    // taken over again next time.
    constexpr std::size_t PER_COMMIT = 256;
    std::unordered_set<std::string> adopted;
    RecordChecker checker(root);
    std::optional<Transaction> open;
    std::size_t pending = 0;
    const auto commit = [&] {
        if (open) open->commit();
        open.reset();
        pending = 0;
    };
    try {
        for (const auto& [asset, modified] : items) {
            if (between) between();
            const auto copy = intact_earlier_copy(queue, asset, modified, checker);
            if (!copy) continue;
            if (!open) open.emplace(db);
            write_record(RecordKey::of(queue, asset), copy->path, copy->bytes, copy->sha256,
                         modified, now);
            adopted.insert(asset);
            if (++pending == PER_COMMIT) commit();
        }
        commit();
    } catch (...) {
        commit();
        throw;
    }
    return adopted;
}

// The record and the end of the item's failure under the same queue, in one transaction.
void BackupStore::record(const RecordKey& key, std::string_view path, std::int64_t bytes,
                         std::string_view sha256, std::string_view modified, SystemTime now) {
    // If either statement throws, the destructor rolls back both, so no item is left recorded as
    // stored and failed at once.
    Transaction transaction(db);
    write_record(key, path, bytes, sha256, modified, now);
    transaction.commit();
}

// Runs two statements and so expects the caller to hold a transaction. A record with the same
// account, asset and revision is replaced.
void BackupStore::write_record(const RecordKey& key, std::string_view path, std::int64_t bytes,
                               std::string_view sha256, std::string_view modified, SystemTime now) {
    Statement insert(db, "INSERT OR REPLACE INTO downloads VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, key.account).bind(2, key.asset).bind(3, key.revision).bind(4, path);
    insert.bind(5, bytes).bind(6, sha256).bind(7, utc_timestamp(now)).bind_or_null(8, modified);
    insert.step();
    Statement clear(db, "DELETE FROM failed_files WHERE snapshot = ? AND asset = ?");
    // failed_files.snapshot is compared with the record's revision, so a failure is cleared only
    // if it was noted under that same text.
    clear.bind(1, key.revision).bind(2, key.asset).step();
}

// Builds the path level by level, because the name chosen at one level depends on what lies in the
// parent already chosen. Creates no folder, but may store a numbered name in the manifest.
fs::path BackupStore::folder_on_disk(const std::vector<std::string>& folders) {
    fs::path target = root;
    for (size_t i = 0; i < folders.size(); ++i)
        target /= path_from_text(folder_name_on_disk(db, folders, i, target));
    // Links on the way may lead elsewhere, so the test is made on the resolved path: it must stay
    // in the root and out of the state folder.
    target = resolve_path(target);
    if (!is_inside(target, root) || is_inside(target, state)) {
        throw ValidationError("Destination escapes the backup folder.");
    }
    return target;
}

fs::path BackupStore::make_folder(const std::vector<std::string>& folders) {
    const fs::path target = folder_on_disk(folders);
    // A new folder's entry lives in its parent, so the parent is what gets synced.
    for (const auto& folder : create_folders(target))
        sync_folder(folder.parent_path());
    return target;
}

fs::path BackupStore::install(const fs::path& temporary, const std::vector<std::string>& folders,
                              std::string_view filename, std::string_view queue,
                              std::string_view item, std::string_view modified, SystemTime now) {
    return install(temporary, std::nullopt, folders, filename, queue, item, modified, now);
}

fs::path BackupStore::install(const fs::path& temporary, const std::optional<FileDigest>& arrived,
                              const std::vector<std::string>& folders, std::string_view filename,
                              std::string_view queue, std::string_view item,
                              std::string_view modified, SystemTime now) {
    validate_file(temporary);

    const fs::path target = folder_on_disk(folders);
    const std::vector<fs::path> created = create_folders(target);

    const fs::path base = target / path_from_text(safe_name(filename));
    if (fs::is_symlink(fs::symlink_status(base)) || !is_inside(resolve_path(base), root)) {
        throw ValidationError("Destination points outside the backup folder.");
    }

    // The bytes must be on disk before any name or record points at them.
    sync_file(temporary);
    const fs::path installed = move_to_free_name(temporary, base);
    try {
        sync_folder(target);
        for (const auto& folder : created)
            sync_folder(folder.parent_path());

        const std::string relative = path_text(installed.lexically_relative(root).make_preferred());
        const auto [bytes, sha256] = installed_content(installed, arrived);

        record(RecordKey::of(queue, item), relative, bytes, sha256, modified, now);
    } catch (...) {
        put_back(installed, temporary);
        throw;
    }
    return installed;
}

namespace storage_system {

// The number goes before the last suffix: "photo.tar.gz" with n = 2 becomes "photo.tar (2).gz",
// and ".profile" with n = 1 becomes ".profile (1)".
fs::path numbered(const fs::path& base, std::size_t n) {
    const std::string name = path_text(base.filename());
    return base.parent_path() /
           path_from_text(name_stem(name) + " (" + std::to_string(n) + ")" + name_suffix(name));
}

}  // namespace storage_system

}  // namespace kestrabel
