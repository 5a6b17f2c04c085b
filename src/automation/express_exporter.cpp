#include "automation/express_exporter.h"

#include <algorithm>

#include "automation/express_queue.h"
#include "automation/hosts.h"
#include "automation/page_controls.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "common/web_address.h"
#include "store/storage.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

const char* const PAUSED =
    "Paused. Resume Express exports to continue without repeating completed exports.";
const char* const NOT_SIGNED_IN =
    "Sign into Adobe Express in the exporter’s Edge window, then resume.";
const char* const BROWSER_CLOSED =
    "The browser was closed. Reopen Adobe and resume; completed exports are kept.";

const char* const UNEXPECTED_FOLDER = "Queue contains an unexpected folder name.";
const char* const DIALOG_DID_NOT_OPEN = "The Download dialog of Adobe Express did not open.";
const char* const FORMATS_DID_NOT_OPEN =
    "The list of file formats in the Express Download dialog did not open.";
const char* const FORMAT_NOT_TAKEN = "Adobe Express did not take the chosen file format.";
// The text of the one element found, trimmed; null when not exactly one shows.
const char* const SHOWN_TEXT =
    "(found) => found.length === 1 ? (found[0].innerText || '').trim() : null";
// The dialog closed, or its button says the export is under way.
const char* const EXPORT_UNDER_WAY = R"((found) => found.length !== 1 ||
  found[0].getAttribute("aria-disabled") === "true" || found[0].disabled === true)";
const char* const EXPORT_NOT_STARTED =
    "The Download button of the Express dialog started no export.";

void remove_quietly(const fs::path& path) {
    std::error_code ignored;  // a leftover in staging goes at the start of the next phase
    if (!path.empty()) fs::remove(path, ignored);
}

// Requested kinds the editor did not offer, by key.
std::vector<std::string> missing_kinds(const Json& requested, const Json& available) {
    std::vector<std::string> missing;
    if (!requested.is_array()) return missing;
    for (const auto& kind : requested) {
        const std::string key = string_or_empty(kind);
        if (!available.contains(key) &&
            std::find(missing.begin(), missing.end(), key) == missing.end()) {
            missing.push_back(key);
        }
    }
    std::sort(missing.begin(), missing.end());
    return missing;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : separator) + part;
    return out;
}

void write_project_file(const fs::path& folder, const Json& item, const Json& available,
                        const std::vector<std::string>& plan, const std::string& title) {
    Json record = item;
    record["available_formats"] = available;
    record["planned_formats"] = plan;
    record["exported_name"] = title;
    write_text_file(folder / "project.json", dump_state(record));
}

// The queue names each project's folder after its name and identifier; any other folder is
// an edit, refused before the browser moves. Whatever it names, the store keeps the folder
// inside the destination.
bool folder_as_written(const Json& item, const std::string& folder) {
    return item.contains("name") && item["name"].is_string() && item.contains("id") &&
           item["id"].is_string() && folder == project_folder(item);
}

// An unchanged project whose every requested kind an earlier queue exported, each copy still
// intact: recorded from those copies with its plan, so it is not opened again. False when any
// kind has no such copy; kinds found meanwhile stay recorded and are not exported again.
bool adopt_unchanged_project(BackupStore& store, const std::string& snapshot, const std::string& id,
                             const std::string& stamp, const Json& requested, int& adopted) {
    if (stamp.empty() || !requested.is_array() || requested.empty()) return false;
    std::vector<std::string> kinds;
    for (std::string_view kind : EXPORT_ORDER) {
        if (std::find(requested.begin(), requested.end(), Json(kind)) == requested.end()) continue;
        const std::string asset = id + ":" + std::string(kind);
        if (!store.completed(snapshot, asset)) {
            if (!store.adopt_earlier_copy(snapshot, asset, stamp)) return false;
            ++adopted;
        }
        kinds.emplace_back(kind);
    }
    store.keep_export_plan(snapshot, id, kinds);
    return true;
}

}  // namespace

ExpressExporter::ExpressExporter(BrowserContext context, LogFunction log, StopFlag& stop)
    : context(std::move(context)),
      log(std::move(log)),
      stop(stop),
      page(this->context.new_page(Opening::Behind)),
      controls([this](const std::string& line) { say(line); }, page, [this] { check_stop(); }) {}

void ExpressExporter::say(const std::string& line) const {
    if (log) log(line);
}

void ExpressExporter::check_stop() const {
    if (stop.is_set()) throw Stopped(PAUSED);
}

// An export that failed because the session ended, or the browser went, is no failure of the
// project: the run stops, and the same command exports it once the session is back.
void ExpressExporter::check_session_after_failure() const {
    if (page.is_closed()) throw std::runtime_error(BROWSER_CLOSED);
    if (left_for_sign_in(page.url(), EXPRESS_HOST)) throw SignInRequired(NOT_SIGNED_IN);
}

// A session that ends while an export is prepared or sent sends the editor to the sign-in
// page: waiting out the whole limit there would only delay the same answer.
void ExpressExporter::check_still_signed_in() const {
    if (left_for_sign_in(page.url(), EXPRESS_HOST)) throw SignInRequired(NOT_SIGNED_IN);
}

// A pause ends any wait of an export until its file begins to arrive: the export is neither
// saved nor failed, and the next run makes it.
void ExpressExporter::check_export_wait() const {
    check_stop();
    check_still_signed_in();
}

void ExpressExporter::check_session() const {
    auto address = parse_web_address(page.url());
    if (!address || address->host != EXPRESS_HOST) throw SignInRequired(NOT_SIGNED_IN);
}

Locator ExpressExporter::commit_button() const {
    return page.get_by_role("button").matching(page.locator("[id=\"dialog-download-btn\"]"));
}

void ExpressExporter::open_project(const Json& item) {
    const std::string url = string_or_empty(item["url"]);
    // An edited queue must not send the signed-in browser to another site.
    if (!is_page_of(url, EXPRESS_HOST)) throw std::runtime_error(UNEXPECTED_ADDRESS);
    // Each project opens a window; none may take the focus from what the person is doing.
    Page fresh = context.new_page(Opening::Behind);
    Page previous = page;
    page = fresh;
    previous.close();
    const auto paused = [this] { check_stop(); };
    page.go_to(url, express_pace::NAVIGATION, paused);
    // Redirects and all, the page must have stayed with Adobe before anything is done on it.
    if (is_outside_adobe(page.url())) throw std::runtime_error(OUTSIDE_ADOBE);
    check_session();
    page.locator("[id=\"download-btn\"]").wait_for_visible(express_pace::EDITOR, paused);
    check_session();
    const std::string title =
        std::string(trim_white_space(page.locator("[id=\"document-title\"]").inner_text()));
    if (title.empty()) throw std::runtime_error("The Express project title did not load.");
    project_address_ = page.url();
    say("Opened: " + title);
}

Locator ExpressExporter::format_control() const {
    return page.get_by_role("button", Regex("File format", "i")).visible().first();
}

Locator ExpressExporter::format_options() const {
    return page.get_by_role("option").visible();
}

void ExpressExporter::open_download() {
    const Locator commit = commit_button();
    if (!commit.is_visible()) {
        const Locator button = page.locator("[id=\"download-btn\"]");
        controls.work(
            "download button", button,
            [&] { return commit.is_visible() || attribute_now(button, "aria-expanded") == "true"; },
            DIALOG_DID_NOT_OPEN, express_pace::BUTTON);
    }
    commit.wait_for_visible(express_pace::DIALOG, [this] { check_stop(); });
    const Locator options = format_options();
    if (options.count() > 0) return;
    const Locator control = format_control();
    controls.work(
        "format control", control,
        [&] { return options.count() > 0 || attribute_now(control, "aria-expanded") == "true"; },
        FORMATS_DID_NOT_OPEN);
}

// A list left open after the choice covers the dialog, where a person's next click would
// first close it. Its own control closes it: Escape may close the whole dialog instead.
void ExpressExporter::close_format_list() {
    const Locator options = format_options();
    if (options.count() == 0) return;
    controls.try_work(
        "format control", format_control(), [&] { return options.count() == 0; },
        express_pace::BUTTON);
}

// The choice shows as the picker's value. A list closed meanwhile, by a way of choosing that
// the page ignored, is opened again for one more try.
void ExpressExporter::choose_format(const std::string& label) {
    const Locator option = page.get_by_role("option", label);
    const Locator control = format_control();
    const auto taken = [&] {
        return attribute_now(option, "aria-selected") == "true" ||
               control.evaluate_all(SHOWN_TEXT) == Json(label);
    };
    for (int round = 0; round < 2; ++round) {
        if (round > 0) open_download();
        if (controls.try_work("format option", option, taken)) {
            close_format_list();
            return;
        }
    }
    throw std::runtime_error(FORMAT_NOT_TAKEN);
}

Json ExpressExporter::discover() {
    open_download();
    const Locator options = format_options();
    options.first().wait_for_visible(express_pace::OPTIONS, [this] { check_stop(); });
    Json available = Json::object();
    for (const Locator& option : options.all()) {
        const std::string label(trim_white_space(option.inner_text()));
        if (option.get_attribute("aria-disabled").value_or("") == "true") continue;
        if (!option.is_enabled()) continue;
        for (std::string_view kind : EXPORT_ORDER) {
            if (format_matches(kind, label)) available[std::string(kind)] = label;
        }
    }
    page.press("Escape");
    page.press("Escape");
    return available;
}

// Opens the dialog, chooses the kind's format and starts its export: the steps a person's
// stray input in the editor can undo, until started tells that the export was taken.
Download ExpressExporter::start_export(const std::string& label, bool& started) {
    open_download();
    choose_format(label);
    const auto waiting = [this] { check_export_wait(); };
    const Locator commit = commit_button();
    return page.expect_download(
        [&](const Effect& begun) {
            controls.work(
                "commit button", commit,
                [&] { return begun() || commit.evaluate_all(EXPORT_UNDER_WAY).get<bool>(); },
                EXPORT_NOT_STARTED, express_pace::BUTTON, express_pace::EXPORT_BEGINS);
            started = true;
        },
        express_pace::EXPORT_START, waiting);
}

// A failed step is tried once more on the project opened afresh, since a person's input may
// have undone it; what followed an export the editor took is not.
Download ExpressExporter::start_export_again(const Json& item, const std::string& label) {
    return try_twice(
        page, [&](bool& started) { return start_export(label, started); },
        [&] { open_project(item); }, [&] { return page_changed(page, project_address_); },
        [this](const std::string& line) { say(line); });
}

fs::path ExpressExporter::export_one(const Json& item, const std::string& kind,
                                     const Json& available, BackupStore& store,
                                     const std::string& snapshot, const std::string& stamp) {
    const std::string label = string_or_empty(available.value(kind, Json()));
    Download download = start_export_again(item, label);
    const fs::path staging = store.state / STAGING_FOLDER;
    create_private_folders(staging);
    fs::path temporary;
    try {
        // Once the file arrives a pause waits for its install, as in the regular phase, so
        // that a pause never separates an export from its record.
        const auto still_signed_in = [this] { check_still_signed_in(); };
        const std::string suffix =
            ascii_lower(name_suffix(safe_name(download.suggested_filename())));
        temporary = staging / (random_hex32() + suffix);
        const std::optional<FileDigest> arrived =
            download.move_to(temporary, stall_limit, still_signed_in);
        if (!download.failure(stall_limit, still_signed_in).empty()) {
            throw std::runtime_error("The browser reported an incomplete Express export.");
        }
        validate_export(temporary, kind);
        const std::string filename = suffix == ".zip" ? kind + "-pages.zip" : NAMES.at(kind);
        const std::string id = string_or_empty(item["id"]);
        fs::path installed = store.install(temporary, arrived, {string_or_empty(item["folder"])},
                                           filename, snapshot, id + ":" + kind, stamp);
        try {
            download.remove();
        } catch (const std::exception&) {
            // The driver's copy goes with its download folder when the browser closes.
        }
        remove_quietly(temporary);
        return installed;
    } catch (...) {
        remove_quietly(temporary);
        throw;
    }
}

void ExpressExporter::record_failure(BackupStore& store, const std::string& snapshot,
                                     const std::string& asset, const Json& item,
                                     const std::string& kind, const std::string& error) {
    const std::string name = string_or_empty(item["name"]);
    store.note_failure(snapshot, asset, name, error);
    append_csv_row(store.state / "failures.csv",
                   {local_time_text(), string_or_empty(item["id"]), name, kind, error});
    say("FAILED — logged and moving on: " + name + " [" + kind + "]: " + error);
}

ExportTally ExpressExporter::run(const fs::path& source, const fs::path& destination,
                                 std::optional<int> limit, bool retry_failed,
                                 const ItemVersions& versions) {
    check_session();
    const Json queue = make_queue(source, destination);
    const std::string snapshot = string_or_empty(queue["snapshot"]);
    const Json requested = queue.value("express_formats", Json());
    BackupStore store(destination);
    store.remove_staging_leftovers();
    store.prepare_export_plans();
    ExportTally count;
    const Json& projects = queue["projects"];
    const std::size_t total = projects.size();
    say("Express queue: " + std::to_string(total) + " projects. No cloud folder scan is needed.");
    PhaseReports reports("export", total, progress);
    // Which projects a limited, retrying or incremental run passes over is known only as it
    // goes: the time left would count them all.
    if (limit || retry_failed || versions.skip_saved) reports.untimed();
    reports.at(0, "");

    // A kind still to do in this mode: not safely on disk, and failed exactly in a retry.
    const auto pending = [&](const std::string& id, const std::string& kind) {
        const std::string asset = id + ":" + kind;
        return !store.completed(snapshot, asset) && store.failed(snapshot, asset) == retry_failed;
    };

    const auto work_on = [&](const Json& item) {
        const std::string id = string_or_empty(item["id"]);
        const std::string name = string_or_empty(item["name"]);
        const std::string stamp = versions.stamp(id);
        const std::string folder_name = string_or_empty(item["folder"]);
        if (!folder_as_written(item, folder_name)) throw std::runtime_error(UNEXPECTED_FOLDER);
        open_project(item);
        const Json available = discover();
        const std::vector<std::string> plan = planned_formats(available, requested);
        const auto missing = missing_kinds(requested, available);
        if (!missing.empty()) {
            append_csv_row(
                store.state / "missing-formats.csv",
                {id, name, joined(missing, ", "), "Requested formats not offered by Adobe"});
        }
        const fs::path folder = store.make_folder({folder_name});
        write_project_file(folder, item, available, plan, page.title());
        store.keep_export_plan(snapshot, id, plan);
        if (plan.empty()) {
            ++count.unavailable;
            append_csv_row(
                store.state / "unavailable.csv",
                {id, name, string_or_empty(item["url"]), "No supported export formats offered"});
            say("No supported formats offered; recorded in unavailable.csv and moving on.");
        }
        for (std::size_t k = 0; k < plan.size(); ++k) {
            const std::string& kind = plan[k];
            check_stop();
            if (!pending(id, kind)) continue;
            if (versions.skip_saved && store.adopt_earlier_copy(snapshot, id + ":" + kind, stamp)) {
                ++count.from_earlier;
                continue;
            }
            say("Exporting " + ascii_upper(kind) + ": " + name);
            try {
                const fs::path installed =
                    export_one(item, kind, available, store, snapshot, stamp);
                ++count.saved;
                say("Saved: " +
                    path_text(installed.lexically_relative(store.root).make_preferred()));
                reports.worked(installed);
            } catch (const Stopped&) {
                throw;
            } catch (const SignInRequired&) {
                throw;
            } catch (const DiskFull&) {
                throw DiskFull(disk_full_message(store.root));
            } catch (const std::exception& error) {
                check_session_after_failure();
                record_failure(store, snapshot, id + ":" + kind, item, kind, error.what());
                ++count.failed;
                if (k + 1 < plan.size()) open_project(item);
            }
        }
    };

    std::size_t index = 0;
    for (; index < total; ++index) {
        const Json& item = projects[index];
        const std::string id = string_or_empty(item["id"]);
        check_stop();
        const bool project_failed = store.failed(snapshot, id + ":project");
        const auto plan = store.export_plan(snapshot, id);
        if (plan) {
            const bool unfinished = std::any_of(
                plan->begin(), plan->end(), [&](const auto& kind) { return pending(id, kind); });
            if (!unfinished && !(retry_failed && project_failed)) {
                ++count.skipped;
                continue;
            }
        }
        if (!plan && !retry_failed && versions.skip_saved &&
            adopt_unchanged_project(store, snapshot, id, versions.stamp(id), requested,
                                    count.from_earlier)) {
            ++count.skipped;
            continue;
        }
        if (project_failed && !retry_failed) {
            ++count.skipped;
            continue;
        }
        if (retry_failed && !project_failed && !plan) continue;
        if (limit && count.attempted >= *limit) break;
        ++count.attempted;
        const std::string name = string_or_empty(item["name"]);
        say("[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] " + name);
        reports.at(index, name);
        try {
            work_on(item);
        } catch (const Stopped&) {
            throw;
        } catch (const SignInRequired&) {
            throw;
        } catch (const DiskFull&) {
            throw DiskFull(disk_full_message(store.root));
        } catch (const std::exception& error) {
            check_session_after_failure();
            ++count.failed;
            record_failure(store, snapshot, id + ":project", item, "project", error.what());
        }
        reports.at(index + 1, name);
    }
    reports.at(index, "");
    say("Batch finished: " + std::to_string(count.saved) + " exports saved, " +
        std::to_string(count.failed) + " failed, " + std::to_string(count.skipped) +
        " projects skipped, " + std::to_string(count.unavailable) + " unavailable.");
    if (versions.skip_saved) {
        say(std::to_string(count.from_earlier) +
            " unchanged exports were already backed up by an earlier scan and were not exported "
            "again.");
    }
    store.close();
    return count;
}

}  // namespace kestrabel
