/*
 * Holds the main window's decisions apart from its widgets: what is restored and saved, which
 * buttons are enabled, which texts are shown and what becomes of a command. A ControllerState
 * comes from load_controller_state, is read by the functions that derive buttons and lines, and
 * goes back to disk through settings_document. gate_submit also only reads the state and returns a
 * decision, so acting on it, including logging and posting, is left to the caller.
 */
#include "workflow/controller.h"

#include <algorithm>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "selection/selection.h"
#include "workflow/workflow.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

std::string default_folder(const char* last) {
    return path_text(home_folder() / "Documents" / "Adobe Backup" / last);
}

// The result is an object in every case, which the lookups in load_controller_state depend on; a
// file holding just a list or a number counts as empty.
Json read_settings(const fs::path& settings_file) {
    try {
        Json document = read_json_file(settings_file);
        return document.is_object() ? document : Json::object();
    } catch (const std::exception&) {
        return Json::object();  // unreadable or invalid settings mean defaults, silently
    }
}

// A value of the wrong type is treated like a missing one: a number under "regular" gives the
// default folder.
std::string text_or(const Json& document, const char* key, const std::string& fallback) {
    const Json& value = member_or_null(document, key);
    return value.is_string() ? value.get<std::string>() : fallback;
}

// Settings written by hand or by another version may hold anything: a member that is not
// an object counts as absent.
Json object_or_null(const Json& document, const char* key) {
    const Json& value = member_or_null(document, key);
    return value.is_object() ? value : Json(nullptr);
}

// The order matters: the type and the presence of "summary" are established before it is looked up
// with []. A plan without the regular folder it was made for is rejected too, as gate_submit could
// not tell whether it still applies.
bool plan_is_valid(const Json& plan, const Json& plan_regular) {
    return plan.is_object() && plan.contains("id") && plan.contains("queue") &&
           plan.contains("summary") && plan["summary"].is_object() && plan_regular.is_string() &&
           !plan_regular.get<std::string>().empty();
}

// Other commands, such as opening the browser, pass without criteria.
bool needs_criteria(const std::string& command) {
    return command == "review" || command == "refresh" || command == "test" || command == "run" ||
           command == "retry";
}

// These commands copy files and so also need an applied plan; each of them is in needs_criteria as
// well.
bool is_backup(const std::string& command) {
    return command == "test" || command == "run" || command == "retry";
}

}  // namespace

std::string default_regular_folder() {
    return default_folder("Files");
}
std::string default_express_folder() {
    return default_folder("Express");
}

// Only saved choices are restored. review_ready, report_folder, busy and opened keep their initial
// values, so a session starts with no scan done even when a plan was saved.
ControllerState load_controller_state(const fs::path& settings_file) {
    const Json saved = read_settings(settings_file);
    ControllerState state;
    state.regular = text_or(saved, "regular", default_regular_folder());
    state.express = text_or(saved, "express", default_express_folder());
    state.saved_options = object_or_null(saved, "selection_options");
    // Criteria that cannot lead to a review are none: the first scan asks for them again.
    state.criteria = object_or_null(saved, "criteria");
    if (!has_criteria(state.criteria)) state.criteria = nullptr;
    const Json plan = object_or_null(saved, "active_plan");
    const Json plan_regular = saved.value("plan_regular", Json(nullptr));
    // Plan and folder are taken together or not at all, so a loaded plan has its folder beside it.
    if (plan_is_valid(plan, plan_regular)) {
        state.plan = plan;
        state.plan_regular = path_from_text(plan_regular.get<std::string>());
        // Without usable saved criteria, those in the plan's own options take their place, and a
        // saved selection can be resumed without asking again.
        if (state.criteria.is_null()) {
            const Json derived = criteria_of(object_or_null(plan, "options"));
            if (has_criteria(derived)) state.criteria = derived;
        }
    }
    return state;
}

// The keys must match those read in load_controller_state; one renamed only here would fall back
// to its default at the next start.
Json settings_document(const ControllerState& state) {
    Json document = Json::object();
    make_room(document, 6);
    document["regular"] = state.regular;
    document["express"] = state.express;
    document["selection_options"] = state.saved_options;
    document["active_plan"] = state.plan;
    // A missing folder is written as null, which plan_is_valid rejects on loading, so the plan
    // beside it would be dropped.
    document["plan_regular"] =
        state.plan_regular ? Json(path_text(*state.plan_regular)) : Json(nullptr);
    document["criteria"] = state.criteria;
    return document;
}

void save_settings_file(const fs::path& settings_file, const ControllerState& state) {
    atomic_replace(settings_file, dump_settings(settings_document(state)));
}

ButtonStates button_states(const ControllerState& state) {
    const bool has_plan = !state.plan.is_null();
    // Scanning, and with it the backup actions, needs an opened browser, usable criteria and no
    // running command.
    const bool scan_allowed = state.opened && has_criteria(state.criteria) && !state.busy;
    ButtonStates buttons;
    buttons.open = !state.busy && !state.opened;
    buttons.criteria = !state.busy;
    buttons.review = scan_allowed;
    buttons.refresh = scan_allowed;
    buttons.actions = scan_allowed && has_plan;
    // Pausing is the reverse of the rest: it makes sense only while a command runs.
    buttons.pause = state.busy;
    // Does not depend on busy, so reports stay reachable during a run.
    buttons.reports = state.report_folder.has_value();
    buttons.choosers = !state.busy;
    // Tested before the plan: after a restart with a saved plan the button still offers a scan,
    // because this session has no review data yet.
    if (!state.review_ready) {
        buttons.review_text = "3   Scan & review folders/files…";
    } else if (!has_plan) {
        buttons.review_text = "3   Review selection & enable downloads…";
    } else {
        buttons.review_text = "3   Review / change selection…";
    }
    return buttons;
}

std::string describe_criteria(const Json& criteria) {
    if (!criteria.is_object()) return "Date and file-type criteria have not been set yet.";
    const SelectionChoices choices = read_choices(criteria);
    // An absent month count becomes 0 and so reads "Everything".
    const long long months = choices.months.value_or(0);
    std::string text = months == 3    ? "Last 3 months"
                       : months == 6  ? "Last 6 months"
                       : months == 12 ? "Last year"
                       : months == 24 ? "Last 2 years"
                                      : "Everything";
    // The window's order, not the saved one (which is sorted by key); unknown keys last.
    std::vector<std::string> labels;
    for (const Choice& type : TYPES) {
        if (choices.has_type(type.key)) labels.emplace_back(type.label);
    }
    for (const std::string& name : choices.types) {
        // Saved types that TYPES does not list have no label, so their raw key is shown instead of
        // being dropped.
        const bool known = std::any_of(TYPES.begin(), TYPES.end(),
                                       [&name](const Choice& type) { return type.key == name; });
        if (!known) labels.push_back(name);
    }
    text += " · Source types: ";
    for (std::size_t i = 0; i < labels.size(); ++i)
        text += (i ? ", " : "") + labels[i];
    if (choices.skip_saved) {
        text += " · Unchanged files already backed up are not copied again";
    }
    return text;
}

std::string initial_selection_line(const ControllerState& state) {
    if (state.plan.is_null()) {
        return "Set criteria first. Then scan to choose folders and include or skip individual "
               "files.";
    }
    const PlanSummary summary = plan_summary(state.plan);
    return "Saved selection: " + std::to_string(summary.regular) + " regular files, " +
           std::to_string(summary.express) +
           " Express projects. Resume uses the same saved cutoff and filters.";
}

// Each gate returns at once, so the user is told of one obstacle at a time. The decision starts as
// Ignore, which is what a busy window returns.
SubmitDecision gate_submit(const ControllerState& state, const std::string& command) {
    SubmitDecision decision;
    if (state.busy) return decision;
    // Comes before the folder check: with both criteria and folders unusable, the criteria window
    // opens first.
    if (needs_criteria(command) && !has_criteria(state.criteria)) {
        decision.kind = SubmitDecision::Kind::OpenCriteria;
        return decision;
    }
    fs::path regular;
    fs::path express;
    try {
        // Only a ValidationError becomes a message for the user; other exceptions pass on to the
        // caller.
        std::tie(regular, express) = validate_destinations(state.regular, state.express);
    } catch (const ValidationError& error) {
        decision.kind = SubmitDecision::Kind::ShowError;
        decision.error = error.what();
        return decision;
    }
    std::string posted = command;
    // A plan belongs to the regular folder it was applied for. If it was made for /a/Files and the
    // field now says /b/Files, "run" is posted as "review" with a log line. The null tests come
    // first because the folder is dereferenced last.
    if (is_backup(command) &&
        (state.plan.is_null() || !state.plan_regular || !same_path(*state.plan_regular, regular))) {
        posted = "review";
        decision.log_line = "Review and apply your selection first, then start the backup.";
    }
    decision.kind = SubmitDecision::Kind::Post;
    // Carries the validated paths, not the typed texts, and the plan even when it is null.
    decision.command = WorkerCommand{posted, regular, express, state.plan, state.criteria};
    return decision;
}

}  // namespace kestrabel
