#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/file_digest.h"
#include "common/paths.h"

struct sqlite3;

// The local end of every transfer: safe names, header checks, installation that never
// overwrites, and the manifest that lets a later run skip what is safely on disk.
namespace kestrabel {

inline constexpr std::string_view MANIFEST_FILE = "manifest.sqlite3";
inline constexpr std::string_view STAGING_FOLDER = "staging";

// Any remote name → one valid Windows file or folder name of at most 150 characters, never
// that of a state folder (".adobe-backup" in any case), so no cloud item becomes one or lands
// inside one at any depth.
std::string safe_name(std::string_view value);

// The part of a name from its last dot on, leading dots not counting ("" when there is
// none): ".hidden" → "", "archive.tar.gz" → ".gz". The stem is the rest.
std::string name_suffix(std::string_view name);
std::string name_stem(std::string_view name);

// SHA-256 of the whole file as 64 lowercase hexadecimal digits, read 1 MiB at a time.
// Throws FileSystemError.
std::string digest(const std::filesystem::path& path);

// Throws ValidationError when the file's first bytes are implausible: empty, a web page,
// or a known suffix whose signature does not match.
void validate_file(const std::filesystem::path& path);

// Why a manifest record no longer stands for a safely saved file: "not a valid path" (it
// holds a NUL), "outside the root", "missing", "not a regular file", "size differs" or
// "content differs"; empty when the file inside `root` still has the recorded size and
// SHA-256. `root` must be resolved. Throws FileSystemError when the file cannot be read.
std::string record_problem(const std::filesystem::path& root, std::string_view path,
                           std::int64_t bytes, std::string_view sha256);

// record_problem for many records of one root, as verify checks a whole manifest, with one
// read buffer. Each record's path is walked afresh from the root, its folders opened without
// following a link (only a path that meets one is resolved whole), so a folder turned into a
// link between two records never leads the second elsewhere.
class RecordChecker {
public:
    explicit RecordChecker(std::filesystem::path root);
    ~RecordChecker();
    RecordChecker(const RecordChecker&) = delete;
    RecordChecker& operator=(const RecordChecker&) = delete;

    std::string problem(std::string_view path, std::int64_t bytes, std::string_view sha256);

private:
    std::filesystem::path root_;
    std::unique_ptr<char[]> buffer_;
};

// Checks the manifest of a destination before a run starts: missing (a new one is made), or a
// SQLite database that passes its quick check with the tables and columns this module uses.
// Otherwise throws ValidationError naming the file and what to do. Rolls back what a killed
// run left half-written, as opening the store would; changes nothing else.
void check_manifest(const std::filesystem::path& destination);

// What a run says when a destination's disk has no room left; the run pauses, and no item
// is recorded as failed on that account.
std::string disk_full_message(const std::filesystem::path& root);

// The manifest of a destination, its root and its ".adobe-backup" folder. Used by one
// thread at a time, within one operation; the connection closes on destruction.
class BackupStore {
public:
    // Creates the root, ".adobe-backup" and the manifest's tables when missing.
    explicit BackupStore(const std::filesystem::path& destination);
    ~BackupStore();
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

    // Whether a failure row exists for the item under this queue.
    bool failed(std::string_view snapshot, std::string_view asset);

    // The names of the items still recorded as failed under this queue, oldest first.
    std::vector<std::string> failed_names(std::string_view snapshot);

    // Records (or refreshes) the item's failure under this queue.
    void note_failure(std::string_view snapshot, std::string_view asset, std::string_view name,
                      std::string_view error, SystemTime now = std::chrono::system_clock::now());

    // Whether the item is already saved under this queue: a record exists and the file it
    // names is still inside the root with the same size and content. Always false without a
    // queue. An Express export is the item "{project}:{kind}".
    bool completed(std::string_view queue, std::string_view item);
    // Whether the manifest records the item under this queue, its file unread: for an estimate
    // of the work left, never for skipping an item.
    bool recorded(std::string_view queue, std::string_view item);

    // An incremental run's shortcut: a file installed under another queue for the same item
    // with the same modified stamp, still inside the root with its recorded size and SHA-256,
    // is recorded under this queue too (nothing is copied) and its path returned. Nothing
    // without a stamp: records of older manifests, and items Adobe dates only relatively.
    std::optional<std::filesystem::path> adopt_earlier_copy(
        std::string_view queue, std::string_view asset, std::string_view modified,
        SystemTime now = std::chrono::system_clock::now());

    // adopt_earlier_copy for a whole queue's items ({asset, modified stamp}), committed a few
    // hundred at a time; an item this queue already recorded is left to `completed`. Returns
    // the assets recorded. `between` runs before each item (a pause check); what it throws
    // ends the batch with the records made so far kept.
    std::unordered_set<std::string> adopt_earlier_copies(
        std::string_view queue, const std::vector<std::pair<std::string, std::string>>& items,
        const std::function<void()>& between = {},
        SystemTime now = std::chrono::system_clock::now());

    // An Express project's plan under a queue: the export kinds chosen for it the first time
    // it was opened, so a resumed run exports the same ones. prepare_export_plans makes the
    // table and comes first; keep_export_plan also ends the failure of opening the project,
    // which is recorded under "{project}:project".
    void prepare_export_plans();
    std::optional<std::vector<std::string>> export_plan(std::string_view queue,
                                                        std::string_view project);
    void keep_export_plan(std::string_view queue, std::string_view project,
                          const std::vector<std::string>& kinds);

    // Validates the staging file, moves it under a free name below the root (remote folders
    // through safe_name; a folder whose name a file already holds gets the first free
    // "name (n)", kept in the manifest for later runs), records it and clears the item's
    // failure of the same queue. `modified` is the item's modified stamp on Adobe, kept with
    // the record (empty when unknown).
    // Returns the installed file's full path. Never replaces or deletes an existing file.
    std::filesystem::path install(const std::filesystem::path& temporary,
                                  const std::vector<std::string>& folders,
                                  std::string_view filename, std::string_view queue,
                                  std::string_view item, std::string_view modified = {},
                                  SystemTime now = std::chrono::system_clock::now());
    // As install, for a staging file that comes with the digest read while it arrived: its
    // size and SHA-256 are recorded when the installed file is the one read, unchanged since
    // (the same facts); otherwise, and without a digest, the installed file is read again.
    std::filesystem::path install(const std::filesystem::path& temporary,
                                  const std::optional<FileDigest>& arrived,
                                  const std::vector<std::string>& folders,
                                  std::string_view filename, std::string_view queue,
                                  std::string_view item, std::string_view modified = {},
                                  SystemTime now = std::chrono::system_clock::now());

    // The folder on disk of a cloud folder path, the one install puts that folder's files in:
    // created when missing, always inside the root and outside ".adobe-backup". Throws
    // ValidationError when a link would lead it elsewhere.
    std::filesystem::path make_folder(const std::vector<std::string>& folders);

    // Removes what killed runs left in staging: files named as the downloaders name theirs (32
    // hexadecimal digits, then "-" or "."), nothing else. A phase calls it first, holding the
    // destination, so no transfer of a running phase is among them.
    void remove_staging_leftovers();

    void close();

    std::filesystem::path root;   // resolved destination
    std::filesystem::path state;  // root/.adobe-backup

private:
    friend struct ManifestAccess;  // tests reach the connection through it, nothing else
    sqlite3* db = nullptr;         // every statement on the manifest is this module's
    std::filesystem::path folder_on_disk(const std::vector<std::string>& folders);
    // A record's key in the manifest: the program keeps each item under its queue, which is
    // both the account and the revision of the columns.
    struct RecordKey {
        std::string_view account, asset, revision;
        static RecordKey of(std::string_view queue, std::string_view item) {
            return {queue, item, queue};
        }
    };
    void record(const RecordKey& key, std::string_view path, std::int64_t bytes,
                std::string_view sha256, std::string_view modified, SystemTime now);
    void write_record(const RecordKey& key, std::string_view path, std::int64_t bytes,
                      std::string_view sha256, std::string_view modified, SystemTime now);
    struct Copy {
        std::string path, sha256;
        std::int64_t bytes = 0;
    };
    std::optional<Copy> intact_earlier_copy(std::string_view queue, std::string_view asset,
                                            std::string_view modified, RecordChecker& checker);
};

}  // namespace kestrabel
