#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "automation/inventory.h"
#include "common/concurrency.h"
#include "common/json_io.h"
#include "common/log.h"
#include "common/progress.h"

// The workflow both front ends run: checking the two destinations, loading or building the
// inventory a review works on, and carrying an applied selection through both phases.

namespace kestrabel {

class AdobeBrowser;
class ExpressExporter;

// The two destination field texts → the two folders, absolute and resolved, in the same
// order; neither may be or lie inside the other. Raises ValidationError with a sentence the
// user can act on.
std::pair<std::filesystem::path, std::filesystem::path> validate_destinations(
    std::string_view regular, std::string_view express);

// Whether criteria ask for Adobe Express projects alone (types exactly ["express"]).
bool express_only(const Json& criteria);

// Checks one saved state document, the "inventory" or the "scan checkpoint" (what), with
// inventory_problem. A damaged one (not JSON, or a problem) is set aside under a new name
// when set_aside, with a line in the log, so that a new scan starts; otherwise
// DamagedInventory names the file and ends with how_to_refresh, the front end's words for a
// new scan. Returns whether the file is there and usable, and then leaves it in read if given.
bool check_saved_document(const std::filesystem::path& file, std::string_view what, bool set_aside,
                          const LogFunction& log, std::string_view how_to_refresh,
                          Json* read = nullptr);

// Checks, before any browser opens, what a review or refresh with these criteria will read of
// a destination: its saved inventory, and its scan checkpoint unless the review returns that
// inventory (no refresh, and an inventory of the criteria's category). Damaged ones are set
// aside when refresh, and refused otherwise, as check_saved_document does.
void check_saved_inventory(const std::filesystem::path& regular, bool refresh, const Json& criteria,
                           const LogFunction& log, std::string_view how_to_refresh);

// The saved inventory when it fits the criteria; otherwise a scan from "Your files" (resumed
// unless refresh). A scan that fails leaves a partial report when it can.
Json load_inventory(AdobeBrowser& files_page, const std::filesystem::path& regular,
                    bool refresh = false, const Json& criteria = nullptr);

// "workflow.json" beside a saved selection queue: the end of its regular phase.
std::filesystem::path phase_marker_path(const std::filesystem::path& selection_queue);

// The modified stamps of a queue's items, and whether its selection asked to skip files
// already backed up from an earlier scan.
ItemVersions item_versions(const Json& queue);

struct BackupRun {
    std::filesystem::path regular;
    std::filesystem::path express;
    std::optional<int> limit;  // 5 for a test
    bool retry_failed = false;
    Json selection;  // the applied SelectionPlan
    // Told where each phase stands, numbered as its "Phase N of 2" line; may be empty.
    ProgressFunction progress;
};

// Saves the selection queue, downloads its regular files (unless their phase already
// finished), then exports its Express projects on the exporter prepare_express gives, made
// ready only when there are projects: no page is opened for Express before it is needed.
void run_backup(AdobeBrowser& files_page, const BackupRun& run, const LogFunction& log,
                const StopFlag& stop, const std::function<ExpressExporter&()>& prepare_express);

}  // namespace kestrabel
