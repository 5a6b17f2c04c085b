#include "automation/adobe_browser.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "automation/hosts.h"
#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/inventory_item.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "common/web_address.h"
#include "store/storage.h"

namespace kestrabel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const PAUSED = "Paused. Completed downloads are saved; resume the saved queue.";
const char* const NOT_ON_FILES =
    "Sign into Adobe and open Your files in the downloader browser first.";
const char* const NO_LIST_VIEW =
    "Could not switch Adobe to list view. Maximize its browser window, click the list icon "
    "beside Sort, then resume the review.";
const char* const NO_ROWS =
    "Adobe has not shown file rows yet. In its browser window, open Your files, clear "
    "search/type filters and choose list view beside Sort; then resume. The scan is paused "
    "without marking any files as failed.";
const char* const SIGNED_OUT =
    "The Adobe sign-in ended during the run. Sign into Adobe again in the browser, then resume; "
    "no file was marked as failed.";
const char* const BROWSER_CLOSED =
    "The browser was closed. Reopen Adobe and resume the saved queue.";
const char* const EMPTY_LIST = "^No (?:compatible )?files to show$";
const char* const FILTER_DID_NOT_OPEN =
    "The type filter of Your files did not open its list of types.";
const char* const TYPE_NOT_TAKEN = "The type filter of Your files did not take the chosen type.";
const char* const MENU_DID_NOT_OPEN = "The file's menu in Your files did not open.";
const char* const DOWNLOAD_DID_NOTHING = "Download in the file's menu started nothing.";
const char* const FILTER_LABEL = "Filter assets by type";
const char* const FAILURES_CSV = "failures.csv";
const char* const SCAN_FAILURES_CSV = "scan-failures.csv";
const char* const UNSUPPORTED_CSV = "unsupported.csv";

// One evaluation reads every rendered row, so a harvest step costs one exchange whatever
// the number of rows.
const char* const READ_ROWS = R"((rows) => rows.map((row) => {
  const text = (el) => (el ? (el.innerText || "").trim() : "");
  const modified = row.querySelector('[id="CDOListItem_modifiedDate"]');
  let iso = "";
  if (modified) {
    const time = modified.querySelector("time[datetime]");
    iso = (time && time.getAttribute("datetime")) || modified.getAttribute("title") || "";
  }
  let cell = row;
  while (cell && !(cell.getAttribute && cell.getAttribute("role") === "gridcell")) {
    cell = cell.parentElement;
  }
  const top = cell ? parseFloat(cell.style.top) : NaN;
  return {
    id: row.getAttribute("data-element-id") || "",
    name: text(row.querySelector(".cdo-name")),
    type: text(row.querySelector(".cdo-itemType")),
    modified: modified ? modified.innerText || "" : "",
    modified_iso: iso,
    folder: row.classList.contains("cdo-folder"),
    downloadable: !!row.querySelector('[data-testid="cdo-action-menu-item-download"]'),
    offset: Number.isFinite(top) ? top : 0,
  };
}))";

// read_metrics takes the three numbers by position, so their order here must match the fields of
// GridMetrics.
const char* const GRID_METRICS = "(grid) => [grid.scrollTop, grid.clientHeight, grid.scrollHeight]";
const char* const SCROLL_TO = "(grid, top) => { grid.scrollTop = top; }";
// Moves by 70 percent of the visible height so that neighbouring views overlap and no row falls
// between them: a list 600 pixels high moves by 420 and shows 180 again. The step is at least 75
// pixels, so a very low list still advances.
const char* const SCROLL_STEP =
    "(grid) => { grid.scrollTop += Math.max(75, grid.clientHeight * 0.7); }";

// A harvest step in one exchange: the rows, the grid's metrics, then the scroll toward the
// next rows. Null unless exactly one grid shows; the separate readings then wait or fail as
// they do alone.
const std::string HARVEST_STEP_SCRIPT =
    std::string(
        "([rows, grids]) => { if (grids.length !== 1) return null;"
        " const read = (") +
    READ_ROWS + "\n)(rows); const metrics = (" + GRID_METRICS + ")(grids[0]); (" + SCROLL_STEP +
    ")(grids[0]); return { rows: read, metrics }; }";

// Whether the folder says it is empty, else the grid scrolled to its top; "alone" when not
// exactly one grid shows.
const std::string EMPTY_OR_TOP_SCRIPT =
    std::string(
        "([empty, grids]) => { if (empty.length > 0) return 'empty';"
        " if (grids.length !== 1) return 'alone'; (") +
    SCROLL_TO + ")(grids[0], 0); return 'top'; }";

// What a readiness pass needs, seen at one moment. The search box's text is read only from a
// field; any other element is left to input_value, whose error tells what it is.
const char* const LOOK_AT_LIST = R"(([rows, empty, filter, chosen, search, toggle]) => {
  const box = search[0];
  const field = box && ["input", "textarea", "select"].includes(box.localName);
  return {
    listed: rows.length > 0 || empty.length > 0,
    filter_unset: filter.length > 0 && chosen.length === 0,
    search: search.length > 0,
    search_text: field ? box.value : null,
    toggle: toggle.length > 0,
  };
})";

// Rows, the sentence of an empty list, or the list-view toggle saying it is on.
const char* const LIST_SWITCHED = R"(([rows, empty, toggle]) => rows.length > 0 ||
  empty.length > 0 || toggle.some((button) => ["aria-pressed", "aria-checked", "aria-selected"]
    .some((name) => button.getAttribute(name) === "true")))";

// A type filter name placed in a pattern must match only itself.
std::string regex_literal(std::string_view text) {
    // Puts a backslash before each character with a meaning in patterns: "A (b)" becomes "A
    // \(b\)".
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.*+?()[]{}|/-").find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Gives the folder path for messages and reports: ["Work", "2023"] becomes "Work/2023", and an
// empty list, as for the start folder, gives an empty text.
std::string joined(const Json& folders) {
    std::string out;
    for (const auto& name : folders) {
        if (!out.empty()) out += "/";
        out += name.get<std::string>();
    }
    return out;
}

std::vector<std::string> folder_names(const Json& folders) {
    std::vector<std::string> out;
    // Anything but an array counts as no folders, while an entry that is not a string throws.
    if (folders.is_array()) {
        for (const auto& name : folders)
            out.push_back(name.get<std::string>());
    }
    return out;
}

struct GridMetrics {
    double top = 0, visible = 0, total = 0;
};

GridMetrics metrics_of(const Json& values) {
    return {values.at(0).get<double>(), values.at(1).get<double>(), values.at(2).get<double>()};
}

GridMetrics read_metrics(const Locator& grid) {
    return metrics_of(grid.evaluate(GRID_METRICS));
}

Locator type_filter_button(const Page& page) {
    return page.get_by_role("button", Regex(FILTER_LABEL)).visible();
}

Locator chosen_type_filter(const Page& page, const std::string& type_filter) {
    return page
        .get_by_role("button",
                     Regex("^" + regex_literal(type_filter) + "\\s+" + FILTER_LABEL + "$"))
        .visible();
}

Locator search_box(const Page& page) {
    return page.get_by_role("searchbox", "Search").visible();
}

Locator list_view_button(const Page& page) {
    return page.locator("[id=\"ViewToggles_viewListButton\"]").visible();
}

// What one readiness pass saw of the page.
struct ListLook {
    bool listed = false;        // rows, or the sentence of an empty list, show
    bool filter_unset = false;  // a type filter shows, set to another type
    bool search_filled = false;
    bool list_toggle = false;  // the button of the list view shows
};

ListLook look_at_list(const Page& page, const std::string& type_filter) {
    const Json seen = page.evaluate_all(
        {page.locator(std::string(ROWS)).visible(), page.get_by_text(Regex(EMPTY_LIST)).visible(),
         type_filter_button(page), chosen_type_filter(page, type_filter), search_box(page),
         list_view_button(page)},
        LOOK_AT_LIST);
    ListLook look;
    look.listed = seen["listed"].get<bool>();
    look.filter_unset = seen["filter_unset"].get<bool>();
    if (seen["search"].get<bool>()) {
        look.search_filled = seen["search_text"].is_string()
                                 ? !seen["search_text"].get<std::string>().empty()
                                 : !search_box(page).first().input_value().empty();
    }
    look.list_toggle = seen["toggle"].get<bool>();
    return look;
}

// One harvest step's rows and grid metrics; scrolled when the step scrolled on already.
struct HarvestLook {
    Json rows;
    GridMetrics metrics;
    bool scrolled = false;
};

HarvestLook harvest_step(const Page& page, const Locator& grid) {
    const Locator rows = page.locator(std::string(ROWS));
    Json seen = page.evaluate_all({rows, grid}, HARVEST_STEP_SCRIPT);
    if (seen.is_object()) return {std::move(seen["rows"]), metrics_of(seen["metrics"]), true};
    Json read = rows.evaluate_all(READ_ROWS);
    return {std::move(read), read_metrics(grid), false};
}

// A checkpoint is continued only when it was made under the same settings; otherwise its finished
// folders would hold a different selection than the ones still to come. A missing version or
// recursive setting reads as null and never matches.
bool resumable(const Json& raw, bool recursive, const std::string& type_filter) {
    if (!raw.is_object()) return false;
    auto plan = raw.find("scan_state");
    if (plan == raw.end() || !plan->is_object()) return false;
    const Json& state = *plan;
    if (state.value("version", Json()) != Json(2)) return false;
    // A finished scan has nothing pending, so resuming it would merely repeat the old result; a
    // new scan starts instead.
    if (state.value("finished", Json()) == Json(true)) return false;
    if (state.value("recursive", Json()) != Json(recursive)) return false;
    // A checkpoint without a recorded category counts as one made for all types.
    std::string category(ALL_TYPES);
    auto scope = raw.find("scan_scope");
    if (scope != raw.end() && scope->is_object()) {
        auto found = scope->find("category");
        if (found != scope->end() && found->is_string()) category = found->get<std::string>();
    }
    return category == type_filter;
}

}  // namespace

bool is_files_page(const std::string& url) {
    auto address = parse_unambiguous_web_address(url);
    return address && address->host == FILES_HOST && address->path.rfind("/files", 0) == 0;
}

std::string home_url() {
    return "https://" + std::string(FILES_HOST) + "/files/cloud-documents";
}

bool is_adobe_identifier(std::string_view id) {
    // Identifiers are placed unescaped into addresses and into a quoted CSS selector, so just
    // letters, digits, colon, underscore and hyphen pass. "a:b_1-2" is accepted; an empty text or
    // one with a quote or slash is not.
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '_' || c == '-';
    });
}

std::string folder_url(std::string_view asset) {
    if (!is_adobe_identifier(asset)) throw ValidationError("Unexpected Adobe folder identifier.");
    return "https://" + std::string(FILES_HOST) + "/files/id/" + std::string(asset) +
           "?view=difolder";
}

AdobeBrowser::AdobeBrowser(BrowserContext context, LogFunction log, StopFlag& stop)
    : context(std::move(context)),
      page(this->context.new_page()),
      log(std::move(log)),
      stop(stop),
      type_filter(ALL_TYPES),
      controls([this](const std::string& line) { say(line); }, page) {}

// Waits and adds the time to paced. The polling loops in follow_growing_list and wait_for_row_name
// call page.wait directly, so their time is not counted there.
void AdobeBrowser::settle(std::chrono::milliseconds duration) {
    page.wait(duration);
    paced += duration;
}

void AdobeBrowser::say(const std::string& line) const {
    if (log) log(line);
}

void AdobeBrowser::report(const Progress& state) const {
    report_progress(progress, state);
}

void AdobeBrowser::check_signed_in() const {
    // A closed page has no address to judge, so it passes here; download tests for a closed
    // browser separately.
    if (!page.is_closed() && left_for_sign_in(page.url(), FILES_HOST)) {
        throw SignInRequired(SIGNED_OUT);
    }
}

void AdobeBrowser::check_stop() const {
    if (stop.is_set()) throw Stopped(PAUSED);
}

void AdobeBrowser::repair_type_filter() {
    const Locator option = page.get_by_role("option", type_filter);
    const Locator chosen = chosen_type_filter(page, type_filter).first();
    controls.work(
        "type filter", type_filter_button(page).first(),
        [&] { return option.is_visible() || chosen.is_visible(); }, FILTER_DID_NOT_OPEN,
        pace::CONTROL_LIMIT);
    if (!chosen.is_visible()) {
        controls.work(
            "type option", option, [&] { return chosen.is_visible(); }, TYPE_NOT_TAKEN,
            pace::CONTROL_LIMIT);
    }
    chosen.wait_for_visible(pace::CONTROL_LIMIT);
    settle(pace::REPAIR_SETTLE);
}

void AdobeBrowser::clear_search() {
    search_box(page).first().fill("");
    settle(pace::REPAIR_SETTLE);
}

// The list's rows may take long to load once the view changed; the toggle then says it is
// pressed. A switch whose effect never shows is left to the readiness deadline.
void AdobeBrowser::switch_to_list_view(std::chrono::milliseconds timeout) {
    const Locator toggle = list_view_button(page).first();
    const auto switched = [&] {
        return page
            .evaluate_all({page.locator(std::string(ROWS)).visible(),
                           page.get_by_text(Regex(EMPTY_LIST)).visible(), toggle},
                          LIST_SWITCHED)
            .get<bool>();
    };
    try {
        controls.try_work("list view", toggle, switched, std::min(timeout, pace::CONTROL_LIMIT));
    } catch (const std::runtime_error&) {
        throw LayoutError(NO_LIST_VIEW);
    }
}

void AdobeBrowser::ready(std::chrono::milliseconds timeout) {
    if (!is_files_page(page.url())) throw LayoutError(NOT_ON_FILES);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool switch_tried = false;
    while (std::chrono::steady_clock::now() < deadline) {
        check_stop();
        // The list, the filter and the search are seen at one moment: the page may draw them
        // at different moments, and a list seen after a filter check that found no filter yet
        // may be the list of a filter never repaired.
        const ListLook look = look_at_list(page, type_filter);
        if (look.filter_unset) {
            repair_type_filter();
            continue;
        }
        if (look.search_filled) {
            clear_search();
            continue;
        }
        if (look.listed) return;
        if (!switch_tried && look.list_toggle) {
            switch_tried = true;
            switch_to_list_view(timeout);
        }
        settle(pace::READY_POLL);
    }
    throw LayoutError(NO_ROWS);
}

void AdobeBrowser::navigate(const std::string& url) {
    if (!is_page_of(url, FILES_HOST) || !is_files_page(url)) {
        throw std::runtime_error(UNEXPECTED_ADDRESS);
    }
    page.go_to(url);
    check_arrival();
    ready();
    settle(pace::NAVIGATE_SETTLE);
}

// Where the browser ended after a navigation, redirects and all, decides whether the page may
// be worked: a queue's address can mean another site to the browser than to any check.
void AdobeBrowser::check_arrival() const {
    if (is_outside_adobe(page.url())) throw std::runtime_error(OUTSIDE_ADOBE);
}

std::string AdobeBrowser::open_folder(const Json& node) {
    const std::string id = string_or_empty(node.value(item_key::ID, Json()));
    const std::string url = folder_url(id);
    page.go_to(url, pace::FOLDER_LOAD_LIMIT);
    check_arrival();
    page.wait_for_url(
        [&id](const std::string& current) {
            auto address = parse_web_address(current);
            return address && percent_decode(address->path).find(id) != std::string::npos;
        },
        pace::FOLDER_ADDRESS_LIMIT);
    ready();
    settle(pace::NAVIGATE_SETTLE);
    return page.url();
}

std::vector<Json> AdobeBrowser::scan_folder() {
    ready();
    Locator grid = page.get_by_role("grid");
    const Json start = page.evaluate_all(
        {page.get_by_text(Regex(EMPTY_LIST)).first().visible(), grid}, EMPTY_OR_TOP_SCRIPT);
    if (start == "empty") {
        say("Empty folder skipped.");
        return {};
    }
    if (start != "top") grid.evaluate(SCROLL_TO, 0);
    std::vector<std::string> order;
    std::unordered_map<std::string, Json> rows;
    int quiet = 0;
    long previous = -1;
    for (int step = 0; step < step_limit; ++step) {
        check_stop();
        settle(pace::HARVEST_STEP);
        HarvestLook look = harvest_step(page, grid);
        for (auto& row : look.rows) {
            const std::string id = string_or_empty(row[item_key::ID]);
            if (id.empty() || string_or_empty(row[item_key::NAME]).empty()) continue;
            auto [place, added] = rows.try_emplace(id, row);
            if (added) {
                order.push_back(id);
            } else {
                place->second = std::move(row);
            }
        }
        const GridMetrics& metrics = look.metrics;
        const bool bottom = metrics.top + metrics.visible >= metrics.total - 2;
        const long count = long(order.size());
        quiet = bottom && count == previous ? quiet + 1 : 0;
        if (quiet >= pace::QUIET_STEPS) {
            say("Folder scanned: " + std::to_string(count) + " items.");
            std::vector<Json> result;
            result.reserve(order.size());
            for (const auto& id : order)
                result.push_back(std::move(rows[id]));
            return result;
        }
        previous = count;
        if (step % 15 == 0) {
            say("Scanning: " + std::to_string(count) + " items found in this folder…");
            if (!scan_progress_.phase.empty()) {
                // Folder rows become folders to scan, not items; a link lists an item again.
                Progress found = scan_progress_;
                for (const auto& [id, row] : rows) {
                    if (!row.value(item_key::FOLDER, false) && !scan_recorded_->count(id))
                        ++found.items;
                }
                report(found);
            }
        }
        if (!look.scrolled) grid.evaluate(SCROLL_STEP);
    }
    throw std::runtime_error("The folder scan did not reach the end. Queue was not saved.");
}

// A list that grows only when scrolled to its end is shorter than the saved offset right
// after a load: keep moving toward the offset while the list grows.
void AdobeBrowser::follow_growing_list(const Locator& grid, double top, const Locator& row) {
    GridMetrics metrics = read_metrics(grid);
    auto last_growth = std::chrono::steady_clock::now();
    // Ends when the wanted offset is reached within two pixels or the row is already visible,
    // whichever comes first.
    while (metrics.top + 2 < top && !row.is_visible()) {
        check_stop();
        // Gives up quietly once the list has stopped growing for long enough; the wait for the row
        // in locate then decides whether the file is found.
        if (std::chrono::steady_clock::now() - last_growth > pace::GROWTH_QUIET) return;
        page.wait(pace::HARVEST_STEP);
        grid.evaluate(SCROLL_TO, top);
        const GridMetrics now = read_metrics(grid);
        // Each growth restarts the quiet period, so a long list may take as many rounds as it
        // needs while it keeps growing.
        if (now.total > metrics.total) last_growth = std::chrono::steady_clock::now();
        metrics = now;
    }
}

Locator AdobeBrowser::locate(const Json& item) {
    ready();
    const Json offset = item.value(item_key::OFFSET, Json(0));
    const double top = std::max(0.0, (offset.is_number() ? offset.get<double>() : 0.0) - 100);
    Locator grid = page.get_by_role("grid");
    grid.evaluate(SCROLL_TO, top);
    settle(pace::LOCATE_SETTLE);
    const std::string id = string_or_empty(item.value(item_key::ID, Json()));
    if (!is_adobe_identifier(id)) throw ValidationError("Unexpected Adobe asset identifier.");
    Locator row = page.locator(".cdo-ListItem[data-element-id=\"" + id + "\"]");
    follow_growing_list(grid, top, row);
    row.wait_for_visible(pace::ROW_LIMIT);
    return row;
}

// A row may render before its name; an empty placeholder is not a renamed file.
std::string AdobeBrowser::wait_for_row_name(const Locator& row) {
    Locator name = row.locator(".cdo-name");
    const auto deadline = std::chrono::steady_clock::now() + pace::ROW_LIMIT;
    for (;;) {
        const std::string text = name.inner_text(pace::ROW_LIMIT);
        if (const auto shown = trim_white_space(text); !shown.empty()) return std::string(shown);
        // Tested after the read, so the name is read at least once. The empty text tells
        // attempt_download that no name appeared, which it reports differently from a rename.
        if (std::chrono::steady_clock::now() >= deadline) return std::string();
        check_stop();
        page.wait(pace::READY_POLL);
    }
}

// ---- The resumable scan ----------------------------------------------------------------

namespace {

std::unordered_set<std::string> recorded_items(const Json& document) {
    std::unordered_set<std::string> ids;
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : document[list])
            ids.insert(string_or_empty(item[item_key::ID]));
    }
    return ids;
}

// The folders already planned, so a folder reachable along two paths is listed once.
void planned_folders(const Json& plan, std::unordered_set<std::string>& ids,
                     std::unordered_set<std::string>& urls) {
    for (const char* list : {"pending", "completed"}) {
        for (const auto& node : list_member(plan, list)) {
            const ItemView folder(node);
            if (folder.id->is_string()) ids.insert(folder.id_text());
            if (folder.url->is_string()) urls.insert(folder.url_text());
        }
    }
}

Json inventory_item(const Json& row, const std::string& url, const Json& folders) {
    using namespace item_key;
    Json item = Json::object();
    make_room(item, 10);  // grown member by member, it would keep room for sixteen
    for (const char* key : {ID, NAME, TYPE, MODIFIED, MODIFIED_ISO, FOLDER, DOWNLOADABLE, OFFSET})
        item[key] = row.value(key, Json());
    item[URL] = url;
    item[FOLDERS] = folders;
    return item;
}

void write_unsupported_csv(const fs::path& state, const Json& document) {
    std::vector<CsvRow> rows;
    for (const auto& item : document["unsupported"]) {
        const ItemView view(item);
        rows.push_back({joined(*view.folders), view.name_text(), string_or_empty(*view.type),
                        "No Download action in Adobe file list"});
    }
    write_csv_report(state / UNSUPPORTED_CSV, {"Folder", "Name", "Type", "Reason"}, rows);
}

}  // namespace

Json AdobeBrowser::scan(const fs::path& destination, bool recursive, bool resume) {
    const fs::path state = open_state_folder(destination);
    const fs::path checkpoint = state / CHECKPOINT_FILE;
    Json document;
    if (resume && fs::exists(checkpoint)) {
        Json raw = read_json_file(checkpoint);
        if (resumable(raw, recursive, type_filter)) {
            document = std::move(raw);
            say("Resuming scan: " + std::to_string(document["scan_state"]["completed"].size()) +
                " folders already scanned; " +
                std::to_string(document["scan_state"]["pending"].size()) +
                " pending. Completed folders are kept.");
        } else if (raw.is_object() && !has_folder_plan(raw)) {
            archive_legacy_checkpoint(state, raw);
            say("The older checkpoint was preserved, but it does not contain a pending-folder "
                "plan. This scan will build the new resumable folder inventory once.");
        }
    }
    if (document.is_null()) {
        ready();
        document =
            new_inventory(page.url(), type_filter, recursive, std::chrono::system_clock::now());
    }
    if (!document["scan_errors"].is_array()) document["scan_errors"] = Json::array();
    for (const char* list : {"files", "unsupported"}) {
        if (!document[list].is_array()) document[list] = Json::array();
    }
    std::unordered_set<std::string> recorded = recorded_items(document);
    // One writer for the whole scan keeps the text of what is already listed, so a
    // checkpoint after each folder costs about the bytes it writes.
    CheckpointWriter checkpoints;
    const auto save = [&] { checkpoints.write(state, document); };
    save();

    Json& plan = document["scan_state"];
    scan_progress_ = Progress{};
    scan_progress_.phase = "scan";
    scan_progress_.started = epoch_milliseconds();
    scan_recorded_ = &recorded;
    // Cleared however the scan ends, so that a later harvest alone reports nothing.
    struct ScanEnd {
        Progress& progress;
        const std::unordered_set<std::string>*& recorded;
        ~ScanEnd() {
            progress = Progress{};
            recorded = nullptr;
        }
    } scan_end{scan_progress_, scan_recorded_};
    const auto report_scan = [&](const std::string& current) {
        scan_progress_.folders_done = long(plan["completed"].size());
        scan_progress_.folders_pending = long(plan["pending"].size());
        scan_progress_.items = long(document["files"].size() + document["unsupported"].size());
        scan_progress_.current = current;
        report(scan_progress_);
    };
    while (!plan["pending"].empty()) {
        check_stop();
        const Json node = plan["pending"][0];
        // Read as it is: a checkpoint may come from another version or from an editor.
        const ItemView folder(node);
        const Json& path = list_member(node, item_key::FOLDERS);
        report_scan(joined(path));
        std::vector<Json> rows;
        try {
            if (folder.id->is_null()) {
                if (page.url() != folder.url_text()) {
                    navigate(folder.url_text());
                } else {
                    ready();
                }
            } else {
                open_folder(node);
            }
            rows = scan_folder();
        } catch (const Stopped&) {
            save();
            throw;
        } catch (const std::exception& error) {
            if (page.is_closed() || !is_files_page(page.url()) || folder.id->is_null()) {
                save();
                throw;
            }
            document["scan_errors"].push_back(folder_failure(node, error.what()));
            append_csv_row(state / SCAN_FAILURES_CSV,
                           {local_time_text(), folder.id_text(), joined(path), error.what()});
            plan["pending"].erase(plan["pending"].begin());
            save();
            say("FOLDER FAILED — logged and moving on: " + joined(path) + ": " + error.what());
            continue;
        }
        const std::string current = page.url();
        std::unordered_set<std::string> folder_ids, folder_urls;
        planned_folders(plan, folder_ids, folder_urls);
        for (const auto& row : rows) {
            const std::string id = string_or_empty(row[item_key::ID]);
            if (row.value(item_key::FOLDER, false)) {
                if (!recursive || folder_ids.count(id)) continue;
                const std::string url = folder_url(id);
                if (folder_urls.count(url)) continue;
                Json folders = path;
                folders.push_back(row[item_key::NAME]);
                plan["pending"].push_back(
                    folder_node(id, string_or_empty(row[item_key::NAME]), folders, url));
                folder_ids.insert(id);
                folder_urls.insert(url);
                continue;
            }
            if (!recorded.insert(id).second) continue;
            document[row.value(item_key::DOWNLOADABLE, false) ? "files" : "unsupported"].push_back(
                inventory_item(row, current, path));
        }
        Json done = node;
        done[item_key::URL] = current;
        plan["pending"].erase(plan["pending"].begin());
        plan["completed"].push_back(std::move(done));
        save();
    }

    report_scan("");
    plan["finished"] = true;
    document["scan_incomplete"] = !document["scan_errors"].empty();
    save();
    BackupStore store(destination);
    try {
        write_queue(state, document);
        write_unsupported_csv(state, document);
    } catch (...) {
        store.close();
        throw;
    }
    store.close();
    if (document["scan_incomplete"].get<bool>()) {
        say("PARTIAL INVENTORY: " + std::to_string(document["scan_errors"].size()) +
            " folders could not be scanned. Completed folders are kept; see "
            ".adobe-backup/scan-failures.csv.");
    }
    say("Ready: " + std::to_string(document["files"].size()) + " downloadable files; " +
        std::to_string(document["unsupported"].size()) + " require another export workflow.");
    return document;
}

// ---- The regular download phase --------------------------------------------------------

namespace {

void remove_quietly(const fs::path& path) {
    std::error_code ignored;  // one that cannot be removed goes at the start of the next phase
    // The path is empty when nothing is staged. Errors go into the code instead of being thrown,
    // so cleaning up never hides the failure being handled.
    if (!path.empty()) fs::remove(path, ignored);
}

}  // namespace

// The page's part of one download: the entry's row found and its Download chosen, which a
// person's stray input in the browser can undo; chosen tells that the choice was taken.
Download AdobeBrowser::start_download(const Json& entry, bool& chosen) {
    const ItemView item(entry);
    if (page.url() != item.url_text()) navigate(item.url_text());
    page.press("Escape");
    Locator row = locate(entry);
    const std::string shown = wait_for_row_name(row);
    if (shown.empty()) throw std::runtime_error("The file's row never showed its name.");
    if (shown != item.name_text()) throw ValidationError("File was renamed since the saved scan.");
    const Locator menu_button = row.locator("[id=\"CDOItem_ActionMenu\"]");
    const Locator download_entry = row.get_by_test_id("cdo-action-menu-item-download");
    controls.work(
        "row menu", menu_button,
        [&] {
            return download_entry.visible().count() > 0 ||
                   attribute_now(menu_button, "aria-expanded") == "true";
        },
        MENU_DID_NOT_OPEN);
    // Only the download itself shows that Download was chosen. A menu still open says at once
    // that it was not; one that closed may have closed on anything, and the download is given
    // time to begin.
    return page.expect_download(
        [&](const Effect& begun) {
            bool waited = false;
            const auto chose = [&] {
                if (begun() || waited) return begun();
                if (download_entry.visible().count() > 0) return false;
                waited = true;
                const auto until = std::chrono::steady_clock::now() + pace::DOWNLOAD_BEGINS;
                while (!begun() && std::chrono::steady_clock::now() < until)
                    page.wait(50ms);
                return begun();
            };
            controls.work("download entry", download_entry, chose, DOWNLOAD_DID_NOTHING,
                          pace::ROW_LIMIT);
            chosen = true;
        },
        pace::DOWNLOAD_START_LIMIT, [this] { check_download_wait(); });
}

// A pause may end the wait for a transfer: a partial file is never installed, and the entry
// is fetched again by the next run. So may the end of the session, which sends the page to
// the sign-in: no download starts there.
void AdobeBrowser::check_download_wait() const {
    check_stop();
    check_signed_in();
}

// A failed page step is tried once more from the folder's list loaded afresh. What the entry
// itself is (renamed, an identifier or address refused) is not tried again, nor is what
// followed a Download the site took (its error page, a download that never began).
Download AdobeBrowser::start_download_again(const Json& entry) {
    const std::string url = ItemView(entry).url_text();
    return try_twice(
        page, [&](bool& chosen) { return start_download(entry, chosen); },
        [&] {
            check_signed_in();
            navigate(url);
        },
        [&] { return page_changed(page, url); }, [this](const std::string& line) { say(line); });
}

fs::path AdobeBrowser::attempt_download(const Json& entry, const fs::path& staging,
                                        const std::string& snapshot, const std::string& stamp,
                                        BackupStore& store, fs::path& staged,
                                        bool& cleanup_deferred) {
    const ItemView item(entry);
    Download download = start_download_again(entry);
    const auto pause_check = [this] { check_download_wait(); };
    const std::string filename = safe_name(download.suggested_filename());
    create_private_folders(staging);
    staged = staging / (random_hex32() + "-" + filename);
    const std::optional<FileDigest> arrived = download.move_to(staged, stall_limit, pause_check);
    if (!download.failure(stall_limit, pause_check).empty()) {
        throw std::runtime_error("Browser reported an incomplete download.");
    }
    fs::path installed = store.install(staged, arrived, folder_names(*item.folders), filename,
                                       snapshot, item.id_text(), stamp);
    staged.clear();
    try {
        download.remove();
    } catch (const std::exception&) {
        cleanup_deferred = true;
    }
    return installed;
}

// A Download that the site answered with its error page leaves the tab there. The next entry,
// and the next command of the session, start from the files page the entry was listed on.
void AdobeBrowser::return_to_files(const std::string& url) {
    if (is_files_page(page.url())) return;
    // Falls back to the start page when the entry's own address is not a files page, since
    // navigate would refuse it.
    navigate(is_files_page(url) ? url : home_url());
}

// An incremental run first records every unchanged entry whose file an earlier queue saved,
// in a few commits instead of one per file.
std::unordered_set<std::string> AdobeBrowser::adopt_unchanged(BackupStore& store,
                                                              const std::string& snapshot,
                                                              const Json& files,
                                                              const DownloadRequest& request) {
    if (!request.versions.skip_saved) return {};
    std::vector<std::pair<std::string, std::string>> candidates;
    for (const Json& entry : files) {
        std::string id = string_member(entry, item_key::ID);
        std::string stamp = request.versions.stamp(id);
        if (!stamp.empty()) candidates.emplace_back(std::move(id), std::move(stamp));
    }
    return store.adopt_earlier_copies(snapshot, candidates, [this] { check_stop(); });
}

DownloadTally AdobeBrowser::download(const DownloadRequest& request) {
    BackupStore store(request.destination);
    store.remove_staging_leftovers();
    const fs::path queue_path = request.queue_path.value_or(store.state / QUEUE_FILE);
    const fs::path staging = store.state / STAGING_FOLDER;
    const Json queue = read_json_file(queue_path);
    const std::string snapshot = string_or_empty(queue.value("snapshot", Json()));
    const Json& files = list_member(queue, "files");
    ready();
    DownloadTally tally;
    const std::unordered_set<std::string> adopted =
        adopt_unchanged(store, snapshot, files, request);
    const std::size_t total = files.size();
    PhaseReports reports("download", total, progress);
    if (progress) {
        // The entries this call will attempt, the rule of the loop below: most of a resumed or
        // incremental run is passed over in a moment, and must not count as work left. The
        // records alone tell: reading each saved file here as well as in the loop would read
        // it twice. A saved file the loop finds damaged is fetched all the same.
        std::size_t to_do = 0;
        for (const Json& entry : files) {
            const std::string id = string_member(entry, item_key::ID);
            if (adopted.count(id) > 0 || store.recorded(snapshot, id)) continue;
            if (store.failed(snapshot, id) == request.retry_failed) ++to_do;
        }
        if (request.limit) to_do = std::min(to_do, std::size_t(std::max(0, *request.limit)));
        reports.expect(to_do);
    }
    reports.at(0, "");
    std::size_t index = 0;
    for (; index < total; ++index) {
        const Json& entry = files[index];
        const ItemView item(entry);
        const std::string id = item.id_text();
        const std::string name = item.name_text();
        const std::string stamp = request.versions.stamp(id);
        check_stop();
        if (adopted.count(id) > 0) {
            ++tally.already;
            ++tally.from_earlier;
            continue;
        }
        if (store.completed(snapshot, id)) {
            ++tally.already;
            continue;
        }
        const bool failed_before = store.failed(snapshot, id);
        if (failed_before && !request.retry_failed) {
            ++tally.previously;
            continue;
        }
        if (request.retry_failed && !failed_before) continue;
        if (request.limit && tally.saved + tally.failed >= *request.limit) break;
        say("[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] Downloading " +
            name);
        reports.at(index, name);
        check_stop();
        fs::path staged;
        bool cleanup_deferred = false;
        try {
            const fs::path installed =
                attempt_download(entry, staging, snapshot, stamp, store, staged, cleanup_deferred);
            ++tally.saved;
            if (stamp.empty()) ++tally.relative_dates;
            say("Saved: " + path_text(installed.lexically_relative(store.root).make_preferred()));
            reports.worked(installed);
            reports.at(index + 1, name);
            if (cleanup_deferred)
                say("Saved file is verified; temporary browser-file cleanup was deferred.");
            settle(pace::AFTER_SAVE);
        } catch (const Stopped&) {
            throw;
        } catch (const LayoutError&) {
            throw;
        } catch (const SignInRequired&) {
            throw;
        } catch (const DiskFull&) {
            // Every later file would fail the same way: the run pauses, and the file is
            // fetched by the next run.
            remove_quietly(staged);
            throw DiskFull(disk_full_message(store.root));
        } catch (const std::exception& error) {
            if (page.is_closed()) std::throw_with_nested(std::runtime_error(BROWSER_CLOSED));
            // A session that ended is no failure of this file: the next run fetches it.
            check_signed_in();
            remove_quietly(staged);
            ++tally.failed;
            store.note_failure(snapshot, id, name, error.what());
            append_csv_row(store.state / FAILURES_CSV, {local_time_text(), id, name, error.what()});
            say(std::string("FAILED — logged and moving on: ") + name + ": " + error.what());
            reports.worked();
            reports.at(index + 1, name);
            return_to_files(item.url_text());
        }
    }
    reports.at(index, "");
    say("Finished this batch: " + std::to_string(tally.saved) + " saved, " +
        std::to_string(tally.already) + " already saved, " + std::to_string(tally.failed) +
        " failed.");
    if (tally.failed > 0 || tally.previously > 0) {
        say(std::to_string(tally.previously) +
            " previously failed files skipped. See .adobe-backup/failures.csv. Failed files are "
            "retried only with Retry failed files.");
    }
    if (request.versions.skip_saved) say_incremental(tally);
    store.close();
    return tally;
}

void AdobeBrowser::say_incremental(const DownloadTally& tally) const {
    say(std::to_string(tally.from_earlier) +
        " unchanged files were already backed up by an earlier scan and were not copied again.");
    if (tally.relative_dates > 0) {
        say(std::to_string(tally.relative_dates) +
            " files were fetched again because Adobe shows only a relative date for them (such "
            "as “3 days ago”).");
    }
}

}  // namespace kestrabel
