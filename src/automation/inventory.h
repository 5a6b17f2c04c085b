#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json_io.h"
#include "common/packed_json.h"

// The inventory document: what a scan saw, its folder plan and its scope, and the files that
// hold it in a destination's ".adobe-backup" folder.
namespace kestrabel {

inline constexpr std::string_view CHECKPOINT_FILE = "scan-in-progress.json";
inline constexpr std::string_view QUEUE_FILE = "queue.json";
inline constexpr std::string_view STARTING_FOLDER_NAME = "Starting folder";
inline constexpr std::string_view ALL_TYPES = "All types";
inline constexpr std::string_view EXPRESS_CATEGORY = "Adobe Express";

// ---- Building a document -------------------------------------------------------------

// `scan_scope` for the type filter the list was set to ("All types" or "Adobe Express").
Json scan_scope_for(std::string_view category, std::string_view root_url);

// Plan entry of the starting folder: keys url, folders, name, id (null).
Json starting_folder_node(std::string_view url);

// Plan entry of any other folder: keys id, name, folders, url.
Json folder_node(std::string_view id, std::string_view name, const Json& folders,
                 std::string_view url);

// One entry of `scan_errors`: the node's id, name, folders, url, then the error text.
Json folder_failure(const Json& node, std::string_view error);

// A fresh scan document: version 1, a new random snapshot, `created` as local time of now,
// empty lists, and a version-2 plan whose only pending folder is the starting folder.
Json new_inventory(std::string_view root_url, std::string_view category, bool recursive,
                   SystemTime now);

// ---- Writing -------------------------------------------------------------------------

// The document's text: two spaces, ": ", non-ASCII as is, no final line break, and every
// known object in its fixed key order (keys this module does not know, such as those a
// selection queue adds, follow in their own order).
std::string inventory_text(const Json& document);

// Writes the checkpoints of one scan, which rewrites the whole document after every folder.
// It keeps the text of the entries of `files`, `unsupported`, `scan_errors` and the plan's
// `pending` and `completed` as last written, with a digest of each, and renders only the
// entries after the first that is new or changed; the file always has exactly the bytes of
// inventory_text. Holds about as much memory as the text; the first write costs as much as
// write_checkpoint, later ones little more than writing and syncing the bytes.
class CheckpointWriter {
public:
    CheckpointWriter();
    ~CheckpointWriter();
    CheckpointWriter(CheckpointWriter&&) noexcept;
    CheckpointWriter& operator=(CheckpointWriter&&) noexcept;

    // Atomically replaces "{state}/scan-in-progress.json"; when it returns, the text is
    // synced, renamed into place and the folder synced.
    void write(const std::filesystem::path& state, const Json& document);

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

// Atomically replaces "{state}/scan-in-progress.json" once, keeping nothing for a next time.
void write_checkpoint(const std::filesystem::path& state, const Json& document);

// Writes the finished inventory as "{state}/queue.json". An existing queue.json is first
// moved to "queue-{hex8}.json"; returns that path, or an empty path when there was none.
std::filesystem::path write_queue(const std::filesystem::path& state, const Json& document);

// Saves a checkpoint of the older form (no folder plan) directly as
// "{state}/legacy-scan-{hex8}.json" before a new scan replaces it; returns that path.
std::filesystem::path archive_legacy_checkpoint(const std::filesystem::path& state,
                                                const Json& document);

// ---- Reading -------------------------------------------------------------------------

// Whether a document as read from disk (before defaults) carries a folder plan: a
// non-empty `scan_state` object. A checkpoint without one is archived, never resumed.
bool has_folder_plan(const Json& raw);

// The values readers assume for documents written before the folder plan existed:
//  - missing `scan_scope` becomes {"category": "All types"}, a scope without `category` gets
//    "All types"; `label` and `mode` stay absent so reports can tell the scope is unknown;
//  - missing `scan_state` becomes {"pending": [], "completed": []}, with `finished` absent
//    (only a present false marks an interrupted scan); missing `pending`/`completed` of a
//    present plan become empty;
//  - missing `scan_errors` becomes [], missing `scan_incomplete` becomes false;
//  - missing `created` and `root_url` stay absent: the selection then anchors dates at
//    today and the reports print "Unknown".
// A null counts as missing; other present values are never changed. Throws std::runtime_error when
// the document is not an object.
Json inventory_with_defaults(Json document);

// Why a document read from disk cannot serve as an inventory, a selection queue or a scan
// checkpoint, in a few plain words ("“files” is not a list of objects"); empty when it can.
// Every member present must have the type the readers rely on; `snapshot` must be a text that
// is not empty, `files` and `unsupported` lists, and each of their items must have an `id`
// that is not empty and that no other item of either list has. Nulls count as missing, and
// members no reader knows are left alone.
std::string inventory_problem(const Json& document);
// The same of a document read with its `files` and `unsupported` packed into items, naming
// the same problem as for the whole document.
std::string inventory_problem(const Json& head, const PackedLists& items);

// A saved document that cannot serve as what it was saved for. Its text is one
// damaged_document_sentence, to which a front end adds what to do.
class DamagedInventory : public ValidationError {
public:
    using ValidationError::ValidationError;
};

// "The saved {what} {file} cannot be read: {problem}.": the words of every reader that
// refuses a damaged inventory ("inventory") or checkpoint ("scan checkpoint").
std::string damaged_document_sentence(std::string_view what, const std::filesystem::path& file,
                                      std::string_view problem);

// Parses an inventory or selection queue file (UTF-8 JSON), checks it with
// inventory_problem and applies inventory_with_defaults. A document that is not JSON or has a
// problem raises DamagedInventory; one that cannot be read, the file system's error. A broken
// document is never repaired. A scan that resumes its own checkpoint reads it with
// read_json_file instead, so that it writes back exactly what it read.
Json read_inventory(const std::filesystem::path& path);
// The same with the inventory's `files` and `unsupported` packed into items, which a large
// inventory's command-line plan and reports read one at a time; the inventory returned holds
// those lists empty.
Json read_inventory(const std::filesystem::path& path, PackedLists& items);
// The lists read_inventory packs.
PackedLists inventory_lists();

// What a phase knows of its items' versions on Adobe. Every record keeps its item's stamp, so
// that a later incremental run can tell an unchanged item by it.
struct ItemVersions {
    // The modified stamp of each item by id; an item Adobe dates only relatively ("3 days
    // ago") has none and is absent.
    std::unordered_map<std::string, std::string> stamps;
    // An incremental run: an unchanged item whose file an earlier queue saved, and that still
    // verifies, is recorded from that copy instead of being fetched again.
    bool skip_saved = false;

    // The item's stamp, or "" when it has none.
    std::string stamp(const std::string& id) const;
};

}  // namespace kestrabel
