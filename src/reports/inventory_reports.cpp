/*
 * Turns one inventory and an optional download selection into inventory.csv, folders.csv,
 * summary.json and summary.html, in a folder named after the snapshot. Two of the write_reports
 * overloads check the data and build a SelectionIndex; the third does the work for both. It
 * settles the folder and removes earlier reports first, then evaluates the selection once, and
 * that Evaluation feeds the CSV rows, the JSON summary and the page, so they agree on what
 * matches. A refused selection becomes text on the page, while malformed inventories, links and
 * failed writes throw. The files are written one after another, so a throw midway leaves the
 * earlier ones in place.
 */
#include "reports/inventory_reports.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/inventory_item.h"
#include "common/json_text.h"
#include "common/number_text.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "selection/selection.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TOP_LEVEL = "(Top level)";
constexpr std::string_view OLDER_SCOPE =
    "Scope not recorded by this older inventory; see starting URL below.";

// The member's text, or fallback when it is absent, null or empty.
std::string text_or(const Json& object, const char* key, std::string_view fallback) {
    std::string text = json_text(member_or_null(object, key));
    return text.empty() ? std::string(fallback) : text;
}

// Whether a byte of the word is a comma, a double quote, CR or LF: a zero byte of the word
// XOR the character marks it.
bool word_needs_quotes(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGHS = 0x8080808080808080u;
    std::uint64_t found = 0;
    for (const unsigned char special : {',', '"', '\r', '\n'}) {
        // The multiplication repeats the character in all eight bytes, so XOR turns each matching
        // byte into zero: with a comma (0x2C), a byte 0x2C becomes 0x00 and 'a' (0x61) becomes
        // 0x4D.
        const std::uint64_t zeroed = word ^ (ONES * special);
        // Subtracting one makes a zero byte wrap to 0xFF and so sets its top bit; ~zeroed drops
        // bytes whose top bit was set already. 0x00 gives 0x80, 0x4D gives 0. A borrow can wrongly
        // mark the byte above a zero one, but only when there is a real match, so the yes or no is
        // exact.
        found |= (zeroed - ONES) & ~zeroed & HIGHS;
    }
    return found != 0;
}

// A cell the CSV rule leaves as it is: empty, or starting with printable ASCII other than a
// formula's first character, and with nothing to quote. Read eight bytes at a time: the file
// list's million cells are most of a large inventory's reports.
bool plain_cell(std::string_view text) {
    if (text.empty()) return true;
    const auto first = static_cast<unsigned char>(text[0]);
    // Only the first byte is held to this. "Café" passes, since its bytes above 0x7F come later,
    // while a text starting with such a byte, a space or a control character is left to
    // append_csv_field.
    if (first <= ' ' || first >= 0x80 || first == '=' || first == '+' || first == '-' ||
        first == '@') {
        return false;
    }
    // Whole words first, then the remainder: 19 bytes are read as words at 0 and 8, and the loop
    // below checks bytes 16 to 18. A text shorter than eight bytes goes straight to that loop.
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        // The text may start at any address, so the bytes are copied rather than read through a
        // cast pointer. Byte order does not matter, as each byte gets the same test.
        std::memcpy(&word, text.data() + at, 8);
        if (word_needs_quotes(word)) return false;
    }
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return false;
    }
    return true;
}

// One spreadsheet-safe cell of a CSV row, and the comma before it unless it is the first.
void append_cell(std::string& out, std::string_view text, bool first = false) {
    if (!first) out += ',';
    if (plain_cell(text)) {
        out += text;
    } else {
        append_csv_field(out, text);
    }
}

// The result may view the key's own storage, so it must be used or copied while the key is alive.
std::string_view display_folder(std::string_view key) {
    return key.empty() ? TOP_LEVEL : key;
}

// Each input byte is replaced once, so the ampersands added here are not escaped again. Both kinds
// of quote are covered, which makes the result fit for attribute values as well as text. Bytes of
// multi-byte UTF-8 characters match no case and pass through unchanged.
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

// Has three states: no options (given is false), options refused (given, with error set) and
// options applied (evaluated). kept_ids and filters may be read only in the last, since a refusal
// can leave them empty.
struct Evaluation {
    bool given = false;      // options were passed in
    bool evaluated = false;  // the selection was made
    Json options;            // the options laid over the defaults
    // Kept id groups: an item counts as kept when any item with its id is.
    std::vector<std::uint8_t> kept_ids;
    size_t matches = 0;  // distinct ids kept
    std::optional<ItemFilters> filters;
    std::string error;
};

Evaluation evaluate_selection(const SelectionIndex& index, const Json& options, LocalTime now) {
    Evaluation out;
    // Null options are not an error: the reports then say that no selection was reviewed.
    if (options.is_null()) return out;
    out.given = true;
    // Set before the shape check, so that even a refused non-object leaves the defaults for
    // criteria_details to show.
    out.options = defaults(index);
    // Options of the wrong shape are a rejected selection like any other: the reports are
    // still written, with nothing evaluated.
    if (!options.is_object()) {
        out.error = "Selection options must be a JSON object.";
        return out;
    }
    // Given values replace whole defaults by key, with no merging inside a value: a given list of
    // types stands in place of the default list.
    for (const auto& [key, value] : options.items())
        out.options[key] = value;
    try {
        const SelectionResult result = select_items(index, out.options, now);
        out.kept_ids.assign(index.id_group_count(), 0);
        // Marks groups rather than items. If items 4 and 9 share an id and only 4 was kept, both
        // rows of the CSV say "Yes" and matches counts them once.
        for (size_t item : result.kept)
            out.kept_ids[index.id_group(item)] = 1;
        out.matches = static_cast<size_t>(std::count(out.kept_ids.begin(), out.kept_ids.end(), 1));
        out.filters.emplace(index, out.options);
        // Set last, so that a ValidationError from the selection or from building the filters
        // leaves it false. Other exceptions are not caught here and end the report.
        out.evaluated = true;
    } catch (const ValidationError& error) {
        out.error = error.what();
    }
    return out;
}

// Meant for items that were not kept. The tests run in a fixed order and the first that applies is
// the one reported: an item of an excluded type that was also skipped reads "Source file type
// excluded". The date reason is reached by elimination, not by a test of its own.
std::string_view exclusion_reason(const ItemFilters& filters, size_t item) {
    if (!filters.type_chosen(item)) return "Source file type excluded";
    if (!filters.folder_chosen(item)) return "Folder excluded";
    if (filters.skipped(item)) return "Individually skipped";
    return "Outside date range or uncertain date excluded";
}

// The category is asked first, so an express item keeps its own workflow even when its id group
// has a file. Otherwise the whole group decides, and rows sharing an id get the same answer.
std::string_view required_workflow(const SelectionIndex& index, size_t item) {
    if (index.category_key(item) == "express") return "Express export required";
    if (index.id_group_has_file(index.id_group(item))) return "Regular download";
    return "Unsupported / separate handling";
}

// Prefers the ISO value, then the other one, then "Unknown". The result may point into scratch, so
// it has to be used before scratch is filled again. The second json_text call can reuse scratch
// because iso is known to be empty by then.
std::string_view modified_text(const Json& iso_value, const Json& modified_value,
                               std::string& scratch) {
    const std::string_view iso = json_text(iso_value, scratch);
    if (!iso.empty()) return iso;
    const std::string_view modified = json_text(modified_value, scratch);
    return modified.empty() ? "Unknown" : modified;
}

// inventory.csv, written as its rows are made: byte order mark, header, one row per item. On a
// large inventory the whole text would be one more copy of the items beside them.
void write_inventory_csv(const fs::path& path, const SelectionIndex& index,
                         const Evaluation& evaluation) {
    // A threshold, not a cap: the buffer is written out after the row that reaches 1 MiB, so it
    // can exceed that by part of a row.
    constexpr size_t PIECE = 1 << 20;
    WrittenFile file = open_for_writing(path, WriteFrom::Start);
    // The UTF-8 byte order mark, by which Excel recognises the encoding; without it, names outside
    // ASCII can show up garbled.
    std::string out = "\xEF\xBB\xBF";
    const auto spill = [&] {
        if (std::fwrite(out.data(), 1, out.size(), file.get()) != out.size()) {
            // A short write need not set errno, so EIO stands in for zero and the error still
            // carries a reason.
            fail_errno("Could not write", path, errno ? errno : EIO);
        }
        out.clear();
    };
    // These ten titles must stay in step with the ten append_cell calls below; nothing else ties a
    // value to its column.
    out += csv_row({"File name", "Cloud folder", "Adobe file type", "Category",
                    "Modified (as reported by Adobe)", "Matches download criteria",
                    "Exclusion reason", "Required workflow", "Adobe asset ID", "Cloud folder URL"});
    // One buffer serves all the cells. That works because append_cell copies its text into out
    // before the next json_text call may overwrite the buffer.
    std::string scratch;
    constexpr std::array<std::string_view, 5> KEYS = {
        item_key::NAME, item_key::TYPE, item_key::MODIFIED_ISO, item_key::MODIFIED, item_key::URL};
    index.for_each_item_members(KEYS, [&](size_t i, const std::array<const Json*, 5>& members) {
        // The names follow the order of KEYS. All five have the same type, so reordering one list
        // without the other would compile and swap columns.
        const auto [name, type, modified_iso, modified, url] = members;
        // Stays as it is, with an empty reason, both when no options were given and when they were
        // refused.
        std::string_view matches = "Not evaluated";
        std::string_view reason;
        if (evaluation.evaluated) {
            const bool kept = evaluation.kept_ids[index.id_group(i)] != 0;
            matches = kept ? "Yes" : "No";
            if (!kept) reason = exclusion_reason(*evaluation.filters, i);
        }
        append_cell(out, json_text(*name, scratch), true);
        append_cell(out, display_folder(index.folder_text(i)));
        append_cell(out, json_text(*type, scratch));
        append_cell(out, TYPES[index.category(i)].label);
        append_cell(out, modified_text(*modified_iso, *modified, scratch));
        append_cell(out, matches);
        append_cell(out, reason);
        append_cell(out, required_workflow(index, i));
        append_cell(out, index.id(i));
        append_cell(out, json_text(*url, scratch));
        out += "\r\n";
        if (out.size() >= PIECE) spill();
    });
    // Writes what is left below the threshold. With no items this is the whole file: the mark and
    // the header.
    spill();
    // fclose flushes what the C library still buffers, so a full disk may show only here.
    // release() gives up ownership first, which keeps the file from being closed a second time.
    if (std::fclose(file.release()) != 0) fail_errno("Could not write", path, errno);
}

// Borrows its lists from the inventory passed to completeness, so it must not outlive that data.
struct Completeness {
    const Json* progress;
    const Json* pending;
    const Json* failed;
    bool incomplete;
};

Completeness completeness(const Json& data) {
    // Static because the lists returned may be reached through it: the pointers have to stay valid
    // after this function returns.
    static const Json EMPTY_RECORD = Json::object();
    const Json& state = member_or_null(data, "scan_state");
    const Json& progress = state.is_object() ? state : EMPTY_RECORD;
    const Json& pending = list_member(progress, "pending");
    const Json& failed = list_member(data, "scan_errors");
    const Json& finished = member_or_null(progress, "finished");
    // One sign is enough. A missing "finished" is null, which does not equal false, so an
    // inventory that never recorded it is not called partial for that alone.
    const bool incomplete = member_or_null(data, "scan_incomplete") == true || !failed.empty() ||
                            !pending.empty() || finished == false;
    return {&progress, &pending, &failed, incomplete};
}

std::string scope_text(const Json& data) {
    return text_or(member_or_null(data, "scan_scope"), "label", OLDER_SCOPE);
}

// Folder path (as shown) to item count, in character-code order.
std::map<std::string, long long> folder_counts(const SelectionIndex& index, const Json& progress) {
    // Counts by folder number first, so each item costs one increment and the map is searched once
    // per folder instead of once per item.
    std::vector<long long> per_folder(index.all_folders().size(), 0);
    for (size_t i = 0; i < index.size(); ++i)
        ++per_folder[index.folder(i)];
    std::map<std::string, long long> counts;
    for (size_t folder = 0; folder < per_folder.size(); ++folder) {
        // Adds instead of assigning, because two folders can be shown alike: the empty key and a
        // folder really called "(Top level)" share one row.
        counts[std::string(display_folder(index.all_folders()[folder]))] += per_folder[folder];
    }
    // Folders that were scanned and held nothing are listed with 0. try_emplace leaves a count
    // from the items untouched.
    for (const auto& node : list_member(progress, "completed")) {
        counts.try_emplace(std::string(display_folder(folder_key(node))), 0);
    }
    return counts;
}

// Category label to count, labels in order of first appearance.
Json counts_by_type(const SelectionIndex& index) {
    std::array<long long, TYPES.size()> counts{};
    std::vector<int> order;
    for (size_t i = 0; i < index.size(); ++i) {
        // The old count is zero only at a category's first item, so each category enters order
        // once.
        if (counts[index.category(i)]++ == 0) order.push_back(index.category(i));
    }
    Json out = Json::object();
    for (int category : order)
        out[std::string(TYPES[category].label)] = counts[category];
    return out;
}

// Null options win over reviewed. A refused selection is described like an accepted one, with its
// error shown separately on the page.
std::string selection_status(const Evaluation& evaluation, bool reviewed) {
    if (!evaluation.given) return "Not reviewed";
    return reviewed ? "Reviewed selection" : "Criteria applied; folder/file review pending";
}

std::string criteria_details(const Evaluation& evaluation) {
    if (!evaluation.given) return "Not set";
    // The values as given, a refused one too: the page shows them beside the refusal.
    const Json& months = member_or_null(evaluation.options, option_key::MONTHS);
    // Null and 0 both mean no date limit: they give "Everything", while 6 gives "Last 6 months".
    std::string text =
        months.is_null() || months == 0 ? "Everything" : "Last " + json_text(months) + " months";
    text += "; source types: ";
    bool first = true;
    for (const auto& type : list_member(evaluation.options, option_key::TYPES)) {
        if (!first) text += ", ";
        first = false;
        // A refused selection may hold anything in this list, so entries that are not strings are
        // shown as their JSON text; calling get<std::string> on them would throw.
        text +=
            type.is_string() ? std::string(type_label(type.get<std::string>())) : json_text(type);
    }
    return text;
}

struct FailureRow {
    std::string folder;
    std::string problem;
};

// Gives one row for each failed and each pending entry, failures first, so the number of rows
// equals the problems figure on the page. A folder in both lists appears twice.
std::vector<FailureRow> failure_rows(const Completeness& state) {
    std::vector<FailureRow> rows;
    for (const auto& failure : *state.failed) {
        std::string path = folder_key(failure);
        // A failure without a usable folder path is identified by its name instead.
        if (path.empty()) path = json_text(member_or_null(failure, "name"));
        rows.push_back({path, json_text(member_or_null(failure, "error"))});
    }
    for (const auto& node : *state.pending) {
        std::string path = folder_key(node);
        // For a pending node, an empty path means the scan never got past the folder it started
        // from.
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

// Kept apart from STYLE because the .notice rule, whose background depends on whether the scan was
// complete, is built between the two.
constexpr std::string_view STYLE_AFTER_NOTICE =
    "table{border-collapse:collapse;width:100%;background:white;margin-bottom:24px}"
    "td,th{padding:10px;border-bottom:1px solid #dde2eb;text-align:left;overflow-wrap:anywhere}"
    "a{color:#174ca4}"
    "p{overflow-wrap:anywhere}"
    "@media print{body{background:white}main{padding:0}.cards{break-inside:avoid}"
    "tr{break-inside:avoid}}";

// Escapes headings and cells itself, so callers pass plain text; text escaped beforehand would
// show its entities to the reader.
void append_table(std::string& html, std::string_view first, std::string_view second,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
    html += "<table><thead><tr><th>" + html_escape(first) + "</th><th>" + html_escape(second) +
            "</th></tr></thead><tbody>\n";
    for (const auto& [left, right] : rows) {
        html += "<tr><td>" + html_escape(left) + "</td><td>" + html_escape(right) + "</td></tr>\n";
    }
    html += "</tbody></table>\n";
}

// The number is text because a card may show a dash where there is nothing to count.
void append_card(std::string& html, const std::string& number, std::string_view caption) {
    html += "<div class=\"card\"><strong>" + html_escape(number) + "</strong>" +
            html_escape(caption) + "</div>";
}

// Holds plain text, which html_page escapes as it places it. The numbers and the incomplete flag
// have no initial values, so each must be assigned before the page is made.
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
    // The error is empty unless the selection was refused, which leaves just a line break after
    // the criteria.
    html += "<p>" + html_escape(facts.selection_status) + ". " + html_escape(facts.criteria) +
            "<br>" + html_escape(facts.selection_error) + "</p>\n";
    html +=
        "<p>This is a scan inventory, not confirmation that files were downloaded. Counts include "
        "items excluded from your download choices. Adobe supplies modified dates, which may be "
        "rounded or unknown. Shared-with-you, deleted files, libraries and version history are "
        "outside Your files.</p>\n";
    // Relative links: they work as long as the page stays in the same folder as the two CSV files.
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

// Runs before a SelectionIndex is built from raw data, and again in the overload that receives a
// finished index, since callers can reach that one directly. Both lists must be present but may be
// empty, and so may the snapshot text, for which report_name has a fallback.
void require_inventory(const Json& data) {
    if (!data.is_object() || !member_or_null(data, "snapshot").is_string()) {
        throw ValidationError("The inventory has no snapshot identifier.");
    }
    if (!member_or_null(data, "files").is_array() ||
        !member_or_null(data, "unsupported").is_array()) {
        throw ValidationError("The inventory has no file lists.");
    }
}

// Must name every file write_reports creates: clear_earlier_reports checks and removes exactly
// these, and a report left out would be written over whatever already stands there.
const char* const REPORT_FILES[] = {"inventory.csv", "folders.csv", "summary.json", "summary.html"};

[[noreturn]] void refuse_link(const fs::path& path, const char* kind) {
    throw FileSystemError("The reports were not written: " + path_text(path) +
                          " is a link or not a plain " + kind + ". Remove it and try again.");
}

// "{destination}/Inventory Reports/{name}" as real folders. The destination itself may be a
// link the user chose; one planted below it could lead anywhere, so none is followed.
fs::path report_folder(const fs::path& destination, const std::string& name) {
    std::error_code error;
    // A failure here is not thrown at once. The first pass of the loop sees the error, skips
    // creating anything and reports it.
    fs::create_directories(destination, error);
    fs::path folder = destination;
    for (const std::string& part : {std::string("Inventory Reports"), name}) {
        folder /= path_from_text(part);
        // Looks at the entry itself and not at what it points to. A dangling link therefore counts
        // as existing, is not created over, and is refused below.
        if (!error && !fs::exists(fs::symlink_status(folder, error))) {
            fs::create_directory(folder, error);
        }
        if (error) {
            throw FileSystemError("Could not create the report folder " + path_text(folder) + ": " +
                                  error.message() + ".");
        }
        // Asked again after creation, still without following links, so a link to a real directory
        // is refused as well. The error is not read here: a failed query yields a status that is
        // no directory.
        if (!fs::is_directory(fs::symlink_status(folder, error))) refuse_link(folder, "folder");
    }
    return folder;
}

// Every earlier report in the folder must be a plain file, and goes before the new one is
// written: a hard link would otherwise carry the new text into a file elsewhere.
void clear_earlier_reports(const fs::path& folder) {
    // All names are checked before the first is removed, so a refusal leaves the earlier reports
    // complete. A name that does not exist passes.
    for (const char* name : REPORT_FILES) {
        const fs::file_status status = fs::symlink_status(folder / name);
        if (fs::exists(status) && !fs::is_regular_file(status)) refuse_link(folder / name, "file");
    }
    // Removing a missing file is not an error, so a first run goes through here as well.
    for (const char* name : REPORT_FILES)
        fs::remove(folder / name);
}

// Dates are read only for a selection that asks for recent months.
DateReading date_reading(const Json& options) {
    // Null options, or months that are no number, count as not asking for recent months.
    const Json& months = member_or_null(options, option_key::MONTHS);
    return months.is_number() && months != 0 ? DateReading::WithIndex : DateReading::WhenAsked;
}

}  // namespace

// Yields a single folder name, since separators and dots become underscores: "scan 7/b" gives
// "scan_7_b" and ".." gives "__". Decoding first makes a character such as "é" one underscore
// instead of one per byte.
std::string report_name(const Json& snapshot) {
    std::string name;
    for (char32_t c : utf8_decode(json_text(snapshot))) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        name += kept ? static_cast<char>(c) : '_';
        // Every character appended is one byte, so this caps the name at 100 characters.
        if (name.size() == 100) break;
    }
    // The reports would otherwise land in "Inventory Reports" itself, beside other folders.
    return name.empty() ? "unknown-snapshot" : name;
}

std::string excel_cell(const Json& value) {
    return spreadsheet_text(json_text(value));
}

fs::path write_reports(const fs::path& destination, const Json& data, const Json& options,
                       bool reviewed, std::optional<SystemTime> now) {
    require_inventory(data);
    const SelectionIndex index(data, date_reading(options));
    return write_reports(destination, index, options, reviewed, now);
}

fs::path write_reports(const fs::path& destination, const Json& head, const PackedLists& items,
                       const Json& options, bool reviewed, std::optional<SystemTime> now) {
    require_inventory(head);
    const SelectionIndex index(head, items, date_reading(options));
    return write_reports(destination, index, options, reviewed, now);
}

fs::path write_reports(const fs::path& destination, const SelectionIndex& index,
                       const Json& options, bool reviewed, std::optional<SystemTime> now) {
    const Json& data = index.data();
    require_inventory(data);
    // Read once, so that the selection's idea of recent months and the time printed on the page
    // refer to the same moment.
    const SystemTime moment = now ? *now : std::chrono::system_clock::now();
    const fs::path folder = report_folder(destination, report_name(data.at("snapshot")));
    // Done before anything is evaluated or written, so a link in the folder stops the run while
    // the old reports are still there.
    clear_earlier_reports(folder);

    const Evaluation evaluation = evaluate_selection(index, options, to_local_time(moment));
    write_inventory_csv(folder / "inventory.csv", index, evaluation);

    const Completeness state = completeness(data);
    const std::map<std::string, long long> folders = folder_counts(index, *state.progress);
    std::vector<CsvRow> folder_rows;
    // The rows serve folders.csv and, further down, the page's folder table, which therefore shows
    // the same spreadsheet-safe text.
    for (const auto& [path, count] : folders)
        folder_rows.push_back({spreadsheet_text(path), std::to_string(count)});
    write_csv_report(folder / "folders.csv", {"Cloud folder", "Files inventoried"}, folder_rows);

    const Json by_type = counts_by_type(index);
    const std::string status = selection_status(evaluation, reviewed);
    // "matches" is null when nothing was evaluated, so a reader can tell that from 0, a selection
    // that kept no item.
    const Json summary = {
        {"snapshot", data.at("snapshot")},
        {"scope", scope_text(data)},
        {"incomplete", state.incomplete},
        {"files", index.size()},
        {"counts_by_type", by_type},
        {"matches", evaluation.evaluated ? Json(evaluation.matches) : Json(nullptr)},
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
    facts.items = static_cast<long long>(index.size());
    // by_type holds only categories that occur, so an inventory without express projects needs the
    // default of 0.
    facts.express = by_type.value(std::string(type_label("express")), 0LL);
    facts.matches = evaluation.evaluated ? std::to_string(evaluation.matches) : "—";
    facts.problems = static_cast<long long>(state.failed->size() + state.pending->size());
    facts.selection_status = status;
    facts.criteria = criteria_details(evaluation);
    facts.selection_error = evaluation.error;
    facts.incomplete = state.incomplete;
    std::vector<std::pair<std::string, long long>> types;
    for (const auto& [label, count] : by_type.items())
        types.emplace_back(label, count.get<long long>());
    // Labels are unique keys of by_type, so this orders the table by label alone and the counts
    // never decide.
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
