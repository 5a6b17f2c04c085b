#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "automation/inventory.h"
#include "automation/page_controls.h"
#include "common/concurrency.h"
#include "common/json_io.h"
#include "common/log.h"
#include "common/progress.h"
#include "driver/browser.h"
#include "driver/download.h"

// Adobe's "Your files" pages worked as a person would: readiness of the list, opening
// folders, the scrolling harvest of one folder, the resumable scan of a tree, and the
// regular downloads of a saved queue through each row's Download action.

namespace kestrabel {

class BackupStore;

// The "Your files" start page.
std::string home_url();
// Whether an address is one of the "Your files" pages (where a signed-in user lands).
bool is_files_page(const std::string& url);
inline constexpr std::string_view ROWS = ".cdo-ListItem[data-element-id]";

// Whether a folder or asset identifier is safe to place in a selector or an address.
bool is_adobe_identifier(std::string_view id);
// The page address of the folder with that identifier; ValidationError otherwise.
std::string folder_url(std::string_view asset);

// The site's pace: fixed waits that are kept whatever the machine.
namespace pace {
using std::chrono::milliseconds;
inline constexpr milliseconds READY_TIMEOUT{20000};
inline constexpr milliseconds REPAIR_SETTLE{350};
inline constexpr milliseconds READY_POLL{100};
inline constexpr milliseconds CONTROL_LIMIT{5000};
inline constexpr milliseconds NAVIGATE_SETTLE{800};
inline constexpr milliseconds FOLDER_LOAD_LIMIT{60000};
inline constexpr milliseconds FOLDER_ADDRESS_LIMIT{20000};
inline constexpr milliseconds LOCATE_SETTLE{350};
inline constexpr milliseconds ROW_LIMIT{5000};
// A list that has not grown for this long while scrolled toward a row has ended.
inline constexpr milliseconds GROWTH_QUIET{2000};
inline constexpr milliseconds HARVEST_STEP{250};
inline constexpr milliseconds DOWNLOAD_START_LIMIT{300000};
// How long a chosen Download may take to begin before it is chosen another way.
inline constexpr milliseconds DOWNLOAD_BEGINS{10000};
inline constexpr milliseconds AFTER_SAVE{250};
inline constexpr int HARVEST_STEP_LIMIT = 10000;
inline constexpr int QUIET_STEPS = 12;
}  // namespace pace

// Arguments of one regular download phase.
struct DownloadRequest {
    std::filesystem::path destination;
    std::optional<int> limit;                         // attempts of this call; "Test 5" passes 5
    bool retry_failed = false;                        // attempt only entries that failed before
    std::optional<std::filesystem::path> queue_path;  // default: .adobe-backup/queue.json
    ItemVersions versions;
};

// What one download phase did, as its closing lines say.
struct DownloadTally {
    int saved = 0, already = 0, failed = 0, previously = 0;
    int from_earlier = 0;    // of the already saved: recorded from an earlier queue's copy
    int relative_dates = 0;  // of the saved: fetched because Adobe dates them only relatively
};

class AdobeBrowser {
public:
    // Opens a new page in the context.
    AdobeBrowser(BrowserContext context, LogFunction log, StopFlag& stop);

    // Stopped with the pause sentence when the user asked for a pause.
    void check_stop() const;
    // SignInRequired when the page has left the files site for Adobe's sign-in.
    void check_signed_in() const;
    // Fails plainly when the last navigation ended on a page outside Adobe's sites.
    void check_arrival() const;
    // Returns once the list shows rows or says it is empty, repairing the type filter, the
    // search box and the view on the way; LayoutError when it cannot.
    void ready() { ready(ready_limit); }
    void ready(std::chrono::milliseconds timeout);
    void navigate(const std::string& url);
    // Opens the folder of node["id"]; returns the address the page settled on.
    std::string open_folder(const Json& node);
    // Every row of the open folder, in first-seen order (row records: the first eight keys
    // of an inventory item).
    std::vector<Json> scan_folder();
    // Scrolls to an item of the open folder page and returns its row.
    Locator locate(const Json& item);
    // Builds (or resumes) the inventory of the open folder and, when recursive, below it.
    Json scan(const std::filesystem::path& destination, bool recursive = true, bool resume = true);
    // Fetches the regular files of a saved queue into the destination.
    DownloadTally download(const DownloadRequest& request);

    BrowserContext context;
    Page page;
    LogFunction log;
    // Told where a scan or a download phase stands: at each folder and every few seconds of a
    // long one, before and after each file.
    ProgressFunction progress;
    StopFlag& stop;
    std::string type_filter;
    // The harvest's step limit and the readiness deadline; tests make them small to reach
    // their errors quickly.
    int step_limit = pace::HARVEST_STEP_LIMIT;
    std::chrono::milliseconds ready_limit = pace::READY_TIMEOUT;
    // How long a transfer may go without receiving a byte; a slow but steady one is never cut.
    std::chrono::milliseconds stall_limit = DEFAULT_STALL_LIMIT;

    // How each of the page's controls answered: worked that way first next time.
    PageControls controls;

    // The fixed waits of the site's pace spent so far; benchmarks compare the wall time
    // with it.
    std::chrono::milliseconds paced{0};

private:
    void say(const std::string& line) const;
    void report(const Progress& progress) const;
    void say_incremental(const DownloadTally& tally) const;
    std::unordered_set<std::string> adopt_unchanged(BackupStore& store, const std::string& snapshot,
                                                    const Json& files,
                                                    const DownloadRequest& request);
    void settle(std::chrono::milliseconds duration);
    void repair_type_filter();
    void clear_search();
    void switch_to_list_view(std::chrono::milliseconds timeout);
    void follow_growing_list(const Locator& grid, double top, const Locator& row);
    std::string wait_for_row_name(const Locator& row);
    void return_to_files(const std::string& url);
    Download start_download(const Json& entry, bool& chosen);
    Download start_download_again(const Json& entry);
    void check_download_wait() const;
    std::filesystem::path attempt_download(const Json& entry, const std::filesystem::path& staging,
                                           const std::string& snapshot, const std::string& stamp,
                                           BackupStore& store, std::filesystem::path& staged,
                                           bool& cleanup_deferred);

    // The scan in progress, for the harvest to report the items it finds; no phase outside
    // a scan. The ids it recorded already, which a folder may list again through a link.
    Progress scan_progress_;
    const std::unordered_set<std::string>* scan_recorded_ = nullptr;
};

}  // namespace kestrabel
