/*
 * Checks the two backup folders, gets an inventory from disk or from a scan, and runs the backup
 * in two phases. Saved documents are to be checked before load_inventory is called, since that
 * function reads them without handling damage. The backup saves the selection, downloads regular
 * files, notes that phase as finished in a marker tied to the selection's snapshot, and then
 * exports the Express projects. A later plain run with the same snapshot goes straight to the
 * second phase.
 */
#include "workflow/workflow.h"

#include <algorithm>

#include "automation/adobe_browser.h"
#include "automation/express_exporter.h"
#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/destination_lock.h"
#include "common/errors.h"
#include "common/inventory_item.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "reports/inventory_reports.h"
#include "selection/dates.h"
#include "selection/selection.h"
#include "store/storage.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

// A field holding only a no-break or ideographic space looks as empty as one with none.
bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

}  // namespace

std::pair<fs::path, fs::path> validate_destinations(std::string_view regular,
                                                    std::string_view express) {
    if (is_blank(regular) || is_blank(express)) {
        throw ValidationError("Choose both local backup folders.");
    }
    const fs::path regular_path = expand_user(regular);
    const fs::path express_path = expand_user(express);
    if (!regular_path.is_absolute() || !express_path.is_absolute()) {
        throw ValidationError("Choose full local folder paths for both destinations.");
    }
    // The comparisons below work on resolved paths, and these are also what the caller gets back.
    // With /backup and /backup/express the second lies inside the first and is refused;
    // /backup/files and /backup/express pass.
    fs::path first = resolve_path(regular_path);
    fs::path second = resolve_path(express_path);
    if (same_path(first, second)) {
        throw ValidationError("Regular files and Express exports need different folders.");
    }
    // One store inside the other would take the other's files, and its ".adobe-backup", as
    // its own.
    if (is_inside(first, second) || is_inside(second, first)) {
        throw ValidationError(
            "Regular files and Express exports need separate folders: choose two folders "
            "that are not inside each other.");
    }
    return {first, second};
}

bool express_only(const Json& criteria) {
    // True only when "express" is the single chosen type. Together with any other type the answer
    // is false, and the scan covers all types.
    return read_choices(criteria).types == std::vector<std::string>{"express"};
}

namespace {

std::string scope_category(const Json& document) {
    auto scope = document.find("scan_scope");
    if (scope != document.end() && scope->is_object()) {
        auto category = scope->find("category");
        if (category != scope->end() && category->is_string()) return category->get<std::string>();
    }
    // A missing scope, one that is not an object or a category that is not text all count as all
    // types, so such an inventory is reused only by an all-types review.
    return std::string(ALL_TYPES);
}

// An interrupted scan still gets a report of what it saw; failing to write one must not
// hide the scan's own error.
void write_partial_report(const fs::path& regular, const LogFunction& log) {
    try {
        const fs::path checkpoint = regular / STATE_FOLDER / CHECKPOINT_FILE;
        if (!fs::exists(checkpoint)) return;
        const Json document = read_json_file(checkpoint);
        // Only an explicit false means interrupted. A missing key makes at() throw, which ends in
        // the handler below without a report.
        if (document.at("scan_state").at("finished") != Json(false)) return;
        const fs::path folder = write_reports(regular, inventory_with_defaults(document));
        if (log) log("Partial inventory report saved: " + path_text(folder));
    } catch (const std::exception&) {
        // File-system, parse and missing-key problems of the partial report are not news.
    }
}

}  // namespace

namespace {

// Why a saved state document cannot be used, in plain words; empty when it can. What was read
// is left in document.
std::string saved_document_problem(const fs::path& file, Json& document) {
    try {
        document = read_json_file(file);
    } catch (const FileSystemError&) {
        throw;  // unreadable is not damaged: nothing is set aside for it
    } catch (const std::runtime_error&) {
        return "it is not valid JSON";
    }
    return inventory_problem(document);
}

std::string review_category(const Json& criteria) {
    return std::string(express_only(criteria) ? EXPRESS_CATEGORY : ALL_TYPES);
}

}  // namespace

bool check_saved_document(const fs::path& file, std::string_view what, bool set_aside,
                          const LogFunction& log, std::string_view how_to_refresh, Json* read) {
    std::error_code error;
    // The link status is used, so a symbolic link in this place counts as no document. Any error
    // in asking also gives false instead of an exception.
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
    Json document;
    const std::string problem = saved_document_problem(file, document);
    if (problem.empty()) {
        // Filled only for a usable document; on every other path the caller's value stays as it
        // was.
        if (read) *read = std::move(document);
        return true;
    }
    if (!set_aside) {
        throw DamagedInventory(damaged_document_sentence(what, file, problem) + " " +
                               std::string(how_to_refresh) +
                               ": the damaged file is set aside and a new scan starts.");
    }
    const fs::path state = file.parent_path();
    const std::string stem = path_text(file.stem());
    // The random part keeps an earlier damaged copy from being overwritten: queue.json becomes
    // queue-damaged-, the random part, then .json, in the same folder. If the rename fails it
    // throws, so false is never returned with the damaged file still in place.
    const fs::path aside = state / (stem + "-damaged-" + random_hex8() + ".json");
    fs::rename(file, aside);
    if (log) {
        log("The saved " + std::string(what) + " could not be read (" + problem +
            "); it was set aside as " + path_text(aside.filename()) + ".");
    }
    return false;
}

void check_saved_inventory(const fs::path& regular, bool refresh, const Json& criteria,
                           const LogFunction& log, std::string_view how_to_refresh) {
    const fs::path state = regular / STATE_FOLDER;
    Json saved;
    const bool usable =
        check_saved_document(state / QUEUE_FILE, "inventory", refresh, log, how_to_refresh, &saved);
    // The checkpoint belongs to a scan: a review that returns the saved inventory never reads
    // it, so a damaged one must not stand in its way.
    if (!refresh && usable && scope_category(saved) == review_category(criteria)) return;
    check_saved_document(state / CHECKPOINT_FILE, "scan checkpoint", refresh, log, how_to_refresh);
}

Json load_inventory(AdobeBrowser& files_page, const fs::path& regular, bool refresh,
                    const Json& criteria) {
    const fs::path source = regular / STATE_FOLDER / QUEUE_FILE;
    const std::string category = review_category(criteria);
    // Set before the choice between scan and saved inventory, so the page's filter matches the
    // criteria on either path.
    files_page.type_filter = category;
    // A refresh replaces the saved inventory without reading it.
    if (!refresh && fs::exists(source) && scope_category(read_json_file(source)) != category)
        refresh = true;
    if (refresh || !fs::exists(source)) {
        // Reaching the files page is not part of the scan: a checkpoint of an earlier run gets
        // no report on that account.
        files_page.navigate(home_url());
        try {
            // The last argument is true only when no inventory was saved and no refresh was asked
            // for; a change of category passes false, just as a refresh does.
            files_page.scan(regular, true, !refresh);
        } catch (...) {
            // Catches everything, a stop included, and rethrows it unchanged once the report has
            // been tried.
            write_partial_report(regular, files_page.log);
            throw;
        }
    } else if (category == EXPRESS_CATEGORY) {
        files_page.ready();
        if (files_page.log)
            files_page.log("Using the saved Adobe Express inventory; no new scan needed.");
    }
    // Read from disk on each path, so a fresh scan and a saved inventory come out of the same
    // reader.
    return read_inventory(source);
}

fs::path phase_marker_path(const fs::path& selection_queue) {
    return selection_queue.parent_path() / "workflow.json";
}

namespace {

bool regular_phase_finished(const fs::path& marker, const std::string& snapshot) {
    try {
        const Json value = read_json_file(marker);
        // Both values must match. A selection with another snapshot therefore runs the first phase
        // again, even though its marker says finished.
        return value.is_object() && value.value("snapshot", Json()) == Json(snapshot) &&
               value.value("regular_finished", Json()) == Json(true);
    } catch (const std::exception&) {
        return false;  // a missing or broken marker only means phase 1 runs again
    }
}

void write_phase_marker(const fs::path& marker, const std::string& snapshot) {
    Json value = Json::object();
    // The caller writes this only after the download has returned without an exception, so an
    // interrupted phase leaves no claim of being finished.
    value["snapshot"] = snapshot;
    value["regular_finished"] = true;
    atomic_replace(marker, dump_line(value));
}

}  // namespace

ItemVersions item_versions(const Json& queue) {
    ItemVersions versions;
    versions.skip_saved = read_choices(member_or_null(queue, "selection")).skip_saved;
    for (const char* list : {"files", "unsupported"}) {
        for (const Json& item : list_member(queue, list)) {
            std::string stamp = modified_stamp(item);
            const Json& id = member_or_null(item, item_key::ID);
            // Items without a stamp or a text id are left out. An id found in both lists keeps the
            // stamp from "unsupported", which is read last.
            if (!stamp.empty() && id.is_string()) versions.stamps[id.get<std::string>()] = stamp;
        }
    }
    return versions;
}

void run_backup(AdobeBrowser& files_page, const BackupRun& run, const LogFunction& log,
                const StopFlag& stop, const std::function<ExpressExporter&()>& prepare_express) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    // Both folders stay locked until the whole run ends, and both manifests are checked before the
    // selection is written.
    const DestinationLock regular_lock(run.regular, program_name());
    const DestinationLock express_lock(run.express, program_name());
    check_manifest(run.regular);
    check_manifest(run.express);
    const fs::path source = save_selection(run.regular, run.selection);
    const fs::path marker = phase_marker_path(source);
    // Read back from the saved file, the same one both phases are given, so the counts and
    // versions here match what they work on.
    const Json queue = read_json_file(source);
    const std::string snapshot = queue.value("snapshot", Json("")).get<std::string>();
    const ItemVersions versions = item_versions(queue);
    const auto numbered = [&run](int number) -> ProgressFunction {
        if (!run.progress) return {};
        // The sink is captured by value because this function stays in the page's progress field
        // after the run has returned, when the run's own data may be gone.
        return [number, sink = run.progress](const Progress& progress) {
            Progress told = progress;
            told.phase_number = number;
            told.phase_count = 2;
            sink(told);
        };
    };
    files_page.progress = numbered(1);
    DownloadTally files;
    ExportTally exports;
    // A limited or retry run neither trusts nor writes the marker: five files of a test do not
    // make a finished phase, and a retry has to go through the files again.
    const bool plain = !run.limit && !run.retry_failed;
    if (!plain || !regular_phase_finished(marker, snapshot)) {
        say("Phase 1 of 2 — downloading regular Creative Cloud files.");
        DownloadRequest request;
        request.destination = run.regular;
        request.limit = run.limit;
        request.retry_failed = run.retry_failed;
        request.queue_path = source;
        request.versions = versions;
        files = files_page.download(request);
        if (plain) write_phase_marker(marker, snapshot);
    } else {
        say("Regular-file phase already finished; continuing directly with Express.");
    }
    // The marker is already written by now, so resuming a plain run with the same selection skips
    // the downloads and begins with Express.
    if (stop.is_set())
        throw Stopped("Paused before Express. Resume continues the saved inventory.");
    const Json& unsupported = list_member(queue, "unsupported");
    // Splits the unsupported items for the message: of 12 items with 9 Express projects, it
    // reports 9 and 3 others.
    const auto projects =
        std::count_if(unsupported.begin(), unsupported.end(), [](const Json& item) {
            return member_or_null(item, item_key::TYPE) == Json(EXPRESS_CATEGORY);
        });
    say("Unsupported report: " + std::to_string(projects) + " Express projects; " +
        std::to_string(long(unsupported.size()) - long(projects)) +
        " other items need separate handling.");
    if (projects > 0) {
        say("Phase 2 of 2 — opening Express automatically in the same signed-in browser.");
        // Asked for only when there are projects, so a backup without any never opens Express or
        // waits for its sign-in. The limit goes to each phase separately: a test passes 5 to the
        // downloads and 5 again to the exports.
        ExpressExporter& exporter = prepare_express();
        exporter.progress = numbered(2);
        exports = exporter.run(source, run.express, run.limit, run.retry_failed, versions);
    }
    say("Both phases finished. Review each folder’s .adobe-backup reports; some files may not "
        "have exported.");
    // A phase that was passed over leaves its tally as it was constructed, so these counts cover
    // only what this run went through.
    if (versions.skip_saved) {
        say("From earlier scans: " + std::to_string(files.from_earlier) + " files and " +
            std::to_string(exports.from_earlier) +
            " exports were already backed up and were not copied again.");
    }
}

}  // namespace kestrabel
