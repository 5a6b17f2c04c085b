#include "reports/inventory_reports.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "selection/selection.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TOP_LEVEL = "(Top level)";
constexpr std::string_view OLDER_SCOPE =
    "Scope not recorded by this older inventory; see starting URL below.";

const Json& member(const Json& object, const char* key) {
    static const Json NONE;
    if (!object.is_object()) return NONE;
    auto found = object.find(key);
    return found == object.end() ? NONE : *found;
}

std::string text_of(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// The member's text, or fallback when it is absent, null or empty.
std::string text_or(const Json& object, const char* key, std::string_view fallback) {
    std::string text = text_of(member(object, key));
    return text.empty() ? std::string(fallback) : text;
}

const Json& list_of(const Json& object, const char* key) {
    static const Json EMPTY = Json::array();
    const Json& list = member(object, key);
    return list.is_array() ? list : EMPTY;
}

std::string safe_cell(std::string text) {
    const std::string_view rest = trim_leading_white_space(text);
    const bool formula =
        !rest.empty() && std::string_view("=+-@").find(rest.front()) != std::string_view::npos;
    const bool control = !text.empty() && (text[0] == '\t' || text[0] == '\r' || text[0] == '\n');
    return formula || control ? "'" + text : text;
}

std::string display_folder(std::string key) {
    return key.empty() ? std::string(TOP_LEVEL) : key;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string with_thousands(long long number) {
    const std::string digits = std::to_string(number);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

struct ReportItem {
    const Json* item;
    std::string_view category;
    std::string folder;  // folder key; empty for the starting folder
    std::string id;
};

std::vector<ReportItem> report_items(const Json& data) {
    std::vector<ReportItem> items;
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : data.at(list)) {
            items.push_back(
                {&item, file_type(item), folder_key(item), text_of(member(item, "id"))});
        }
    }
    return items;
}

struct Evaluation {
    bool given = false;      // options were passed in
    bool evaluated = false;  // the selection was made
    Json options;            // the options laid over the defaults
    std::unordered_set<std::string> kept;
    std::string error;
};

Evaluation evaluate_selection(const Json& data, const Json& options, LocalTime now) {
    Evaluation out;
    if (options.is_null()) return out;
    out.given = true;
    out.options = defaults(data);
    // Options of the wrong shape are a rejected selection like any other: the reports are
    // still written, with nothing evaluated.
    if (!options.is_object()) {
        out.error = "Selection options must be a JSON object.";
        return out;
    }
    for (const auto& [key, value] : options.items())
        out.options[key] = value;
    try {
        const Json plan = create_selection(data, out.options, now);
        for (const char* list : {"files", "unsupported"}) {
            for (const auto& item : plan["queue"][list])
                out.kept.insert(text_of(member(item, "id")));
        }
        out.evaluated = true;
    } catch (const ValidationError& error) {
        out.error = error.what();
    }
    return out;
}

bool list_holds(const Json& list, std::string_view value) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(), [value](const Json& entry) {
        return entry.is_string() && entry.get_ref<const std::string&>() == value;
    });
}

std::string exclusion_reason(const ReportItem& row, const Json& options) {
    if (!list_holds(member(options, "types"), row.category)) return "Source file type excluded";
    if (!list_holds(member(options, "folders"), row.folder)) return "Folder excluded";
    if (list_holds(member(options, "excluded_ids"), row.id)) return "Individually skipped";
    return "Outside date range or uncertain date excluded";
}

std::string required_workflow(const ReportItem& row,
                              const std::unordered_set<std::string>& regular_ids) {
    if (row.category == "express") return "Express export required";
    if (regular_ids.contains(row.id)) return "Regular download";
    return "Unsupported / separate handling";
}

std::string modified_text(const Json& item) {
    std::string iso = text_of(member(item, "modified_iso"));
    if (!iso.empty()) return iso;
    return text_or(item, "modified", "Unknown");
}

std::vector<CsvRow> inventory_rows(const Json& data, const std::vector<ReportItem>& items,
                                   const Evaluation& evaluation) {
    std::unordered_set<std::string> regular_ids;
    for (const auto& item : data.at("files"))
        regular_ids.insert(text_of(member(item, "id")));
    std::vector<CsvRow> rows;
    rows.reserve(items.size());
    for (const auto& row : items) {
        const Json& item = *row.item;
        std::string matches = "Not evaluated";
        std::string reason;
        if (evaluation.evaluated) {
            matches = evaluation.kept.contains(row.id) ? "Yes" : "No";
            if (matches == "No") reason = exclusion_reason(row, evaluation.options);
        }
        rows.push_back(
            {safe_cell(text_of(member(item, "name"))), safe_cell(display_folder(row.folder)),
             safe_cell(text_of(member(item, "type"))),
             safe_cell(std::string(type_label(row.category))), safe_cell(modified_text(item)),
             safe_cell(std::move(matches)), safe_cell(std::move(reason)),
             safe_cell(required_workflow(row, regular_ids)), safe_cell(row.id),
             safe_cell(text_of(member(item, "url")))});
    }
    return rows;
}

struct Completeness {
    const Json* progress;
    const Json* pending;
    const Json* failed;
    bool incomplete;
};

Completeness completeness(const Json& data) {
    static const Json EMPTY_RECORD = Json::object();
    const Json& state = member(data, "scan_state");
    const Json& progress = state.is_object() ? state : EMPTY_RECORD;
    const Json& pending = list_of(progress, "pending");
    const Json& failed = list_of(data, "scan_errors");
    const Json& finished = member(progress, "finished");
    const bool incomplete = member(data, "scan_incomplete") == true || !failed.empty() ||
                            !pending.empty() || finished == false;
    return {&progress, &pending, &failed, incomplete};
}

std::string scope_text(const Json& data) {
    return text_or(member(data, "scan_scope"), "label", OLDER_SCOPE);
}

// Folder path (as shown) to item count, in character-code order.
std::map<std::string, long long> folder_counts(const std::vector<ReportItem>& items,
                                               const Json& progress) {
    std::map<std::string, long long> counts;
    for (const auto& row : items)
        ++counts[display_folder(row.folder)];
    for (const auto& node : list_of(progress, "completed")) {
        counts.try_emplace(display_folder(folder_key(node)), 0);
    }
    return counts;
}

// Category label to count, labels in order of first appearance.
Json counts_by_type(const std::vector<ReportItem>& items) {
    Json counts = Json::object();
    for (const auto& row : items) {
        const std::string label(type_label(row.category));
        auto found = counts.find(label);
        if (found == counts.end()) {
            counts[label] = 1;
        } else {
            *found = found->get<long long>() + 1;
        }
    }
    return counts;
}

std::string selection_status(const Evaluation& evaluation, bool reviewed) {
    if (!evaluation.given) return "Not reviewed";
    return reviewed ? "Reviewed selection" : "Criteria applied; folder/file review pending";
}

std::string criteria_details(const Evaluation& evaluation) {
    if (!evaluation.given) return "Not set";
    const Json& months = member(evaluation.options, "months");
    std::string text =
        months.is_null() || months == 0 ? "Everything" : "Last " + text_of(months) + " months";
    text += "; source types: ";
    bool first = true;
    for (const auto& type : list_of(evaluation.options, "types")) {
        if (!first) text += ", ";
        first = false;
        text += type.is_string() ? std::string(type_label(type.get<std::string>())) : text_of(type);
    }
    return text;
}

struct FailureRow {
    std::string folder;
    std::string problem;
};

std::vector<FailureRow> failure_rows(const Completeness& state) {
    std::vector<FailureRow> rows;
    for (const auto& failure : *state.failed) {
        std::string path = folder_key(failure);
        if (path.empty()) path = text_of(member(failure, "name"));
        rows.push_back({path, text_of(member(failure, "error"))});
    }
    for (const auto& node : *state.pending) {
        std::string path = folder_key(node);
        rows.push_back(
            {path.empty() ? "(Starting folder)" : path, "Not scanned — pending when interrupted"});
    }
    return rows;
}

constexpr std::string_view STYLE =
    "body{font:16px/1.5 system-ui,sans-serif;color:#17243b;background:#f3f5f9;margin:0}"
    "main{max-width:1000px;margin:auto;padding:32px}"
    "h1{font-size:34px}"
    ".cards{display:flex;flex-wrap:wrap;gap:16px}"
    ".card{background:white;padding:20px;border-radius:12px;flex:1;min-width:140px}"
    ".card strong{display:block;font-size:32px}";

constexpr std::string_view STYLE_AFTER_NOTICE =
    "table{border-collapse:collapse;width:100%;background:white;margin-bottom:24px}"
    "td,th{padding:10px;border-bottom:1px solid #dde2eb;text-align:left;overflow-wrap:anywhere}"
    "a{color:#174ca4}"
    "p{overflow-wrap:anywhere}"
    "@media print{body{background:white}main{padding:0}.cards{break-inside:avoid}"
    "tr{break-inside:avoid}}";

void append_table(std::string& html, std::string_view first, std::string_view second,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
    html += "<table><thead><tr><th>" + html_escape(first) + "</th><th>" + html_escape(second) +
            "</th></tr></thead><tbody>\n";
    for (const auto& [left, right] : rows) {
        html += "<tr><td>" + html_escape(left) + "</td><td>" + html_escape(right) + "</td></tr>\n";
    }
    html += "</tbody></table>\n";
}

void append_card(std::string& html, const std::string& number, std::string_view caption) {
    html += "<div class=\"card\"><strong>" + html_escape(number) + "</strong>" +
            html_escape(caption) + "</div>";
}

struct PageFacts {
    std::string status;
    std::string scope;
    std::string created;
    std::string generated;
    std::string root_url;
    long long items;
    long long express;
    std::string matches;
    long long problems;
    std::string selection_status;
    std::string criteria;
    std::string selection_error;
    bool incomplete;
    std::vector<std::pair<std::string, std::string>> types;
    std::vector<std::pair<std::string, std::string>> folders;
    std::vector<FailureRow> failures;
};

std::string html_page(const PageFacts& facts) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
        "<title>Adobe inventory report</title>\n<style>";
    html += STYLE;
    html += ".notice{padding:16px;background:";
    html += facts.incomplete ? "#ffe1dc" : "#e0f2e9";
    html += ";border-radius:8px}";
    html += STYLE_AFTER_NOTICE;
    html += "</style>\n<main>\n<p>Quorvel · Kestrabel</p>\n<h1>Your cloud file inventory</h1>\n";
    html += "<p class=\"notice\"><strong>" + html_escape(facts.status) + "</strong></p>\n";
    html += "<p><strong>Scope:</strong> " + html_escape(facts.scope) +
            "<br><strong>Scan date:</strong> " + html_escape(facts.created) +
            "<br><strong>Report generated:</strong> " + html_escape(facts.generated) +
            "<br><strong>Starting URL:</strong> " + html_escape(facts.root_url) + "</p>\n";
    html += "<div class=\"cards\">";
    append_card(html, with_thousands(facts.items), "Files inventoried");
    append_card(html, with_thousands(facts.express), "Express projects");
    append_card(html, facts.matches, "Match criteria");
    append_card(html, std::to_string(facts.problems), "Failed / pending folders");
    html += "</div>\n<h2>Download selection</h2>\n";
    html += "<p>" + html_escape(facts.selection_status) + ". " + html_escape(facts.criteria) +
            "<br>" + html_escape(facts.selection_error) + "</p>\n";
    html +=
        "<p>This is a scan inventory, not confirmation that files were downloaded. Counts include "
        "items excluded from your download choices. Adobe supplies modified dates, which may be "
        "rounded or unknown. Shared-with-you, deleted files, libraries and version history are "
        "outside Your files.</p>\n";
    html +=
        "<p><a href=\"inventory.csv\">Open the full file list (CSV for Excel)</a> · "
        "<a href=\"folders.csv\">Folder counts (CSV)</a>. Use your browser’s Print command to save "
        "this summary as PDF.</p>\n";
    html += "<h2>Files by type</h2>\n";
    append_table(html, "Category", "Files", facts.types);
    html += "<h2>Files by cloud folder</h2>\n";
    append_table(html, "Folder", "Files", facts.folders);
    html += "<h2>Scan failures and unfinished folders</h2>\n";
    if (facts.failures.empty()) {
        html += "<p>No folder failures recorded.</p>\n";
    } else {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& failure : facts.failures)
            rows.emplace_back(failure.folder, failure.problem);
        append_table(html, "Folder", "Problem", rows);
    }
    html += "</main>\n</html>\n";
    return html;
}

void require_inventory(const Json& data) {
    if (!data.is_object() || !member(data, "snapshot").is_string()) {
        throw ValidationError("The inventory has no snapshot identifier.");
    }
    if (!member(data, "files").is_array() || !member(data, "unsupported").is_array()) {
        throw ValidationError("The inventory has no file lists.");
    }
}

const char* const REPORT_FILES[] = {"inventory.csv", "folders.csv", "summary.json", "summary.html"};

[[noreturn]] void refuse_link(const fs::path& path, const char* kind) {
    throw FileSystemError("The reports were not written: " + path_text(path) +
                          " is a link or not a plain " + kind + ". Remove it and try again.");
}

// "{destination}/Inventory Reports/{name}" as real folders. The destination itself may be a
// link the user chose; one planted below it could lead anywhere, so none is followed.
fs::path report_folder(const fs::path& destination, const std::string& name) {
    std::error_code error;
    fs::create_directories(destination, error);
    fs::path folder = destination;
    for (const std::string& part : {std::string("Inventory Reports"), name}) {
        folder /= path_from_text(part);
        if (!error && !fs::exists(fs::symlink_status(folder, error))) {
            fs::create_directory(folder, error);
        }
        if (error) {
            throw FileSystemError("Could not create the report folder " + path_text(folder) + ": " +
                                  error.message() + ".");
        }
        if (!fs::is_directory(fs::symlink_status(folder, error))) refuse_link(folder, "folder");
    }
    return folder;
}

// Every earlier report in the folder must be a plain file, and goes before the new one is
// written: a hard link would otherwise carry the new text into a file elsewhere.
void clear_earlier_reports(const fs::path& folder) {
    for (const char* name : REPORT_FILES) {
        const fs::file_status status = fs::symlink_status(folder / name);
        if (fs::exists(status) && !fs::is_regular_file(status)) refuse_link(folder / name, "file");
    }
    for (const char* name : REPORT_FILES)
        fs::remove(folder / name);
}

}  // namespace

std::string report_name(const Json& snapshot) {
    std::string name;
    for (char32_t c : utf8_decode(text_of(snapshot))) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        name += kept ? static_cast<char>(c) : '_';
        if (name.size() == 100) break;
    }
    // The reports would otherwise land in "Inventory Reports" itself, beside other folders.
    return name.empty() ? "unknown-snapshot" : name;
}

std::string excel_cell(const Json& value) {
    return safe_cell(text_of(value));
}

fs::path write_reports(const fs::path& destination, const Json& data, const Json& options,
                       bool reviewed, std::optional<SystemTime> now) {
    require_inventory(data);
    const SystemTime moment = now ? *now : std::chrono::system_clock::now();
    const fs::path folder = report_folder(destination, report_name(data.at("snapshot")));
    clear_earlier_reports(folder);

    const Evaluation evaluation = evaluate_selection(data, options, to_local_time(moment));
    const std::vector<ReportItem> items = report_items(data);
    write_csv_report(
        folder / "inventory.csv",
        {"File name", "Cloud folder", "Adobe file type", "Category",
         "Modified (as reported by Adobe)", "Matches download criteria", "Exclusion reason",
         "Required workflow", "Adobe asset ID", "Cloud folder URL"},
        inventory_rows(data, items, evaluation));

    const Completeness state = completeness(data);
    const std::map<std::string, long long> folders = folder_counts(items, *state.progress);
    std::vector<CsvRow> folder_rows;
    for (const auto& [path, count] : folders)
        folder_rows.push_back({safe_cell(path), std::to_string(count)});
    write_csv_report(folder / "folders.csv", {"Cloud folder", "Files inventoried"}, folder_rows);

    const Json by_type = counts_by_type(items);
    const std::string status = selection_status(evaluation, reviewed);
    const Json summary = {
        {"snapshot", data.at("snapshot")},
        {"scope", scope_text(data)},
        {"incomplete", state.incomplete},
        {"files", items.size()},
        {"counts_by_type", by_type},
        {"matches", evaluation.evaluated ? Json(evaluation.kept.size()) : Json(nullptr)},
        {"failed_folders", state.failed->size()},
        {"pending_folders", state.pending->size()},
        {"selection_status", status},
    };
    write_text_file(folder / "summary.json", dump_state(summary));

    PageFacts facts;
    facts.status = state.incomplete
                       ? "PARTIAL INVENTORY — folders failed or scanning was interrupted"
                       : "Scan finished for the recorded scope";
    facts.scope = scope_text(data);
    facts.created = text_or(data, "created", "Unknown");
    facts.generated = local_iso_seconds(moment);
    facts.root_url = text_or(data, "root_url", "Unknown");
    facts.items = static_cast<long long>(items.size());
    facts.express = std::count_if(items.begin(), items.end(),
                                  [](const ReportItem& row) { return row.category == "express"; });
    facts.matches = evaluation.evaluated ? std::to_string(evaluation.kept.size()) : "—";
    facts.problems = static_cast<long long>(state.failed->size() + state.pending->size());
    facts.selection_status = status;
    facts.criteria = criteria_details(evaluation);
    facts.selection_error = evaluation.error;
    facts.incomplete = state.incomplete;
    std::vector<std::pair<std::string, long long>> types;
    for (const auto& [label, count] : by_type.items())
        types.emplace_back(label, count.get<long long>());
    std::sort(types.begin(), types.end());
    for (const auto& [label, count] : types)
        facts.types.emplace_back(label, std::to_string(count));
    for (const auto& row : folder_rows)
        facts.folders.emplace_back(row[0], row[1]);
    facts.failures = failure_rows(state);
    write_text_file(folder / "summary.html", html_page(facts));
    return folder;
}

}  // namespace kestrabel
