// kestrabel-cli scan and backup: the window's own actions ("open", "review" or "refresh",
// then "test", "run" or "retry") run one after another without a window, for scheduled and
// unattended backups. Same files, messages and resume rules as the window.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/terminal.h"
#include "common/destination_lock.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "driver/browser.h"
#include "reports/inventory_reports.h"
#include "selection/selection.h"
#include "store/storage.h"
#include "workflow/session.h"
#include "workflow/workflow.h"

namespace kestrabel::cli {
namespace {
namespace fs = std::filesystem;

// What a scheduler reads.
constexpr int FINISHED = 0;
// The command reached its end, but an item failed in this run, the selection still has failures
// recorded by an earlier one, or the scan came back incomplete.
constexpr int ITEMS_FAILED = 1;
// The command as given cannot work: a wrong argument, folder or plan. Repeating it unchanged meets
// the same refusal, unlike PAUSED.
constexpr int UNUSABLE = 2;
// The command ended early, by an error, a missing sign-in or a second Ctrl-C; the same command can
// be given again to resume.
constexpr int PAUSED = 3;

// A run without a window cannot be signed in: the way out is a run with one.
constexpr const char* HEADLESS_SIGN_IN =
    "A run with --headless has no window to sign in with: run the command once without "
    "--headless and with --profile DIR to keep the sign-in, then give the same --profile to "
    "headless runs.";

// Every scan and backup adds its lines here, in the state folder.
constexpr const char* RUN_LOG = "kestrabel-cli.log";

// Both usage texts are kept in step with parse_request by hand: an option added there does not
// show up here by itself.
constexpr const char* SCAN_USAGE =
    "scan --regular DIR [--refresh] [--criteria FILE] [--headless] [--sign-in-timeout SECONDS] "
    "[--profile DIR]";
constexpr const char* BACKUP_USAGE =
    "backup --regular DIR --express DIR [--options FILE | --plan FILE] [--refresh] [--copies] "
    "[--test] [--retry] [--headless] [--sign-in-timeout SECONDS] [--profile DIR]";

// The arguments as typed, with only their combinations checked. Paths are still plain text here
// and no file has been read; prepare does both.
struct Request {
    bool backup = false;
    std::string regular;
    std::string express;
    bool refresh = false;
    bool copies = false;  // every new scan's files copied again, as the window does by default
    std::optional<std::string> criteria_file;
    std::optional<std::string> options_file;
    std::optional<std::string> plan_file;
    bool test = false;
    bool retry = false;
    bool headless = false;
    // Ten minutes unless --sign-in-timeout says otherwise; parse_seconds keeps a given value
    // between 1 and 86400, one day.
    long sign_in_seconds = 600;
    std::optional<std::string> profile;
};

// The whole text must be a number: "90" gives 90, while "90s" leaves end on the "s" and is
// refused. A number too large for long comes back from strtol as LONG_MAX, so the upper limit
// refuses it as well.
long parse_seconds(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value <= 0 || value > 86400) {
        throw UsageError("--sign-in-timeout takes a number of seconds from 1 to 86400.");
    }
    return value;
}

Request parse_request(const std::vector<std::string>& args, bool backup) {
    Request out;
    out.backup = backup;
    std::set<std::string> given;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.starts_with("--")) note_option(given, arg);
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value.");
            return args[++i];
        };
        if (arg == "--regular") {
            out.regular = value();
        } else if (arg == "--express" && backup) {
            out.express = value();
        } else if (arg == "--refresh") {
            out.refresh = true;
        } else if (arg == "--copies" && backup) {
            out.copies = true;
        } else if (arg == "--criteria" && !backup) {
            out.criteria_file = value();
        } else if (arg == "--options" && backup) {
            out.options_file = value();
        } else if (arg == "--plan" && backup) {
            out.plan_file = value();
        } else if (arg == "--test" && backup) {
            out.test = true;
        } else if (arg == "--retry" && backup) {
            out.retry = true;
        } else if (arg == "--headless") {
            out.headless = true;
        } else if (arg == "--sign-in-timeout") {
            out.sign_in_seconds = parse_seconds(value());
        } else if (arg == "--profile") {
            out.profile = value();
        } else {
            throw UsageError("Unknown argument " + arg + ".");
        }
    }
    if (out.regular.empty()) throw UsageError("Choose the regular files folder with --regular.");
    if (backup && out.express.empty()) {
        throw UsageError("Choose the Express exports folder with --express.");
    }
    if (out.options_file && out.plan_file) throw UsageError("Give --options or --plan, not both.");
    if (out.test && out.retry) throw UsageError("Give --test or --retry, not both.");
    if (out.plan_file && (out.refresh || out.copies)) {
        throw UsageError(
            "A --plan belongs to the inventory it was made from and keeps its own choices; give "
            "--refresh and --copies with --options or alone.");
    }
    return out;
}

// With no choice made, everything: the options of an inventory before anyone chose.
Json everything() {
    return criteria_of(defaults(Json::object()));
}

// --plan takes a SelectionPlan as `plan` prints it, or the window's settings file with its
// applied plan.
Json read_plan(const std::string& file, const fs::path& regular) {
    // Either form ends as the bare plan object: the settings file is unwrapped first, so that the
    // checks below are the same for both.
    Json document = read_json_object(file, "plan file");
    if (document.contains("active_plan")) {
        // The settings file also tells which folder the plan was applied to. When that is recorded
        // as text, it must be the folder of this run; a bare plan skips this test and is matched
        // by its snapshot in selection_for.
        const Json& saved_for = document.value("plan_regular", Json());
        if (saved_for.is_string() &&
            !same_path(path_from_text(saved_for.get<std::string>()), regular)) {
            throw ValidationError("The window applied that plan to " +
                                  saved_for.get<std::string>() + ", not to " + path_text(regular) +
                                  ".");
        }
        document = document["active_plan"];
    }
    // A settings file whose “active_plan” is null or another non-object also ends here, as does
    // any JSON object that is neither of the two forms.
    if (!document.is_object() || !document.contains("queue") || !document.contains("options")) {
        throw ValidationError(
            "The plan file holds no selection plan; apply a selection in the window, or make "
            "one with kestrabel-cli plan.");
    }
    // Only the first problem is kept, because each later check runs only while problem is empty.
    // That order matters: the snapshot is looked up only in a queue that inventory_problem has
    // accepted.
    std::string problem;
    if (!document["id"].is_string()) problem = "its “id” is not a text";
    if (problem.empty() && !document["options"].is_object())
        problem = "its “options” is not an object";
    if (problem.empty()) problem = inventory_problem(document["queue"]);
    if (problem.empty() && !document["queue"]["snapshot"].is_string())
        problem = "its queue has no “snapshot” text";
    if (!problem.empty()) {
        throw ValidationError("The plan file " + file + " cannot be used: " + problem +
                              ". Apply the selection again in the window, or make a new plan "
                              "with kestrabel-cli plan.");
    }
    return document;
}

// The folder as the window's fields take it. A folder that exists must be a folder.
fs::path usable_folder(const fs::path& folder) {
    // A path that does not exist yet passes unchanged. The error_code forms keep these two calls
    // from throwing a filesystem error in place of the sentence below.
    std::error_code error;
    if (fs::exists(folder, error) && !fs::is_directory(folder, error)) {
        throw ValidationError(path_text(folder) +
                              " is not a folder; choose a folder for the "
                              "backup.");
    }
    return folder;
}

// The scan's counterpart of validate_destinations, for one folder. The text is expanded before the
// test for a full path, so the test sees what the text stands for; a relative path is refused
// rather than tied to the directory the scheduler happened to start in.
fs::path scan_folder(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw ValidationError("Choose the regular files folder with --regular.");
    }
    const fs::path typed = expand_user(text);
    if (!typed.is_absolute())
        throw ValidationError("Choose a full local folder path for --regular.");
    return resolve_path(typed);
}

// Absolute but not resolved: a link in the last place must be seen to be refused.
fs::path profile_folder(const std::string& text) {
    fs::path folder = fs::absolute(expand_user(text)).lexically_normal();
    // With a separator at the end, as in "/data/profile/", the last name is empty and the system
    // would follow a link there before anyone could see it. Dropping the separator gives
    // "/data/profile", whose last place is the link itself.
    if (folder.filename().empty()) folder = folder.parent_path();
    return folder;
}

// What the run needs, read and checked before any browser opens.
struct Prepared {
    fs::path regular;
    // Empty for a scan, which has one folder only; the lock, the failure count and the log list
    // test for it.
    std::optional<fs::path> express;
    // What act hands to every action. prepare fills it in each case, from a file or with
    // everything().
    Json criteria;
    Json options;  // selection options from --options, or null
    Json plan;     // the plan from --plan, or null
    SessionOptions session;
};

Prepared prepare(const Request& request) {
    Prepared out;
    if (request.backup) {
        const auto [regular, express] = validate_destinations(request.regular, request.express);
        out.regular = usable_folder(regular);
        out.express = usable_folder(express);
    } else {
        out.regular = usable_folder(scan_folder(request.regular));
    }
    out.criteria = everything();
    if (request.criteria_file) {
        out.criteria = criteria_of(read_json_object(*request.criteria_file, "criteria file"));
    }
    if (request.options_file) {
        out.options = read_json_object(*request.options_file, "options file");
        out.criteria = criteria_of(out.options);
    }
    if (request.plan_file) {
        out.plan = read_plan(*request.plan_file, out.regular);
        out.criteria = criteria_of(out.plan["options"]);
    }
    if (out.criteria.empty()) out.criteria = everything();
    // Scheduled backups are incremental unless asked otherwise: an unchanged file already
    // saved from an earlier scan is not copied again.
    if (request.backup && !request.plan_file) {
        set_skip_saved(out.criteria, !request.copies);
        if (out.options.is_object()) set_skip_saved(out.options, !request.copies);
    }
    out.session.headless = request.headless;
    if (request.profile) {
        out.session.persistent_profile = profile_folder(*request.profile);
        prepare_persistent_profile(out.session.persistent_profile);
    }
    if (const std::string problem = temporary_folder_problem(); !problem.empty())
        throw ValidationError(problem);
    return out;
}

// "X: reason" without the period a sentence of its own ends with, to go inside another.
std::string cause_of(const std::exception& error) {
    if (const auto* system = dynamic_cast<const fs::filesystem_error*>(&error)) {
        const std::string where = path_text(system->path1());
        return (where.empty() ? "" : where + ": ") + system->code().message();
    }
    std::string text = error.what();
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool denied(const std::exception& error) {
    const auto* system = dynamic_cast<const fs::filesystem_error*>(&error);
    if (!system) return false;
    const std::error_code code = system->code();
    return code == std::errc::permission_denied || code == std::errc::read_only_file_system ||
           code == std::errc::operation_not_permitted;
}

// A destination's records folder that is a file would end the run in a raw system error.
void check_records_folder(const fs::path& destination, const std::string& subject) {
    const fs::path state = destination / path_from_text(STATE_FOLDER);
    std::error_code error;
    const fs::file_status status = fs::status(state, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        throw ValidationError(subject + " cannot be used: " + path_text(state) +
                              ", where Kestrabel keeps its records, is not a folder. Move it out "
                              "of the way or choose another folder, then run the command again.");
    }
}

// Takes one lock of the run. A folder it cannot be taken in (the lock file a link or a
// folder, a disk that cannot be written) is unusable: the run is refused with what to do,
// not paused as if it could resume.
template <typename Lock>
void take(std::optional<Lock>& lock, const fs::path& folder, const std::string& subject) {
    try {
        lock.emplace(folder, program_name());
    } catch (const ValidationError&) {
        throw;  // in use by another run, or refused with its own sentence
    } catch (const RefusedFile& refused) {
        throw ValidationError(refused.what());
    } catch (const std::exception& failure) {
        throw ValidationError(subject + " cannot be used: " + cause_of(failure) +
                              (denied(failure) ? ". Choose a folder you can write to, then run "
                                                 "the command again."
                                               : ". Mend that or choose another folder, then "
                                                 "run the command again."));
    }
}

// The selection to run: the saved plan when it was made from this inventory, the options
// file applied to it, or everything in it.
Json selection_for(const Prepared& prepared, const Json& inventory) {
    if (prepared.plan.is_null()) {
        Json options = prepared.options.is_null() ? defaults(inventory) : prepared.options;
        if (read_choices(prepared.criteria).skip_saved) set_skip_saved(options, true);
        return create_selection(inventory, options);
    }
    const Json expected = inventory.value("snapshot", Json("")).get<std::string>() + "-selection-" +
                          prepared.plan.value("id", Json("")).get<std::string>();
    if (prepared.plan["queue"].value("snapshot", Json()) != expected) {
        throw ValidationError("The plan was made from another inventory than the one saved in " +
                              path_text(prepared.regular) +
                              "; apply the selection again in the window or make a new plan.");
    }
    return prepared.plan;
}

// Hands the browser over to a second Ctrl-C, which comes on another thread.
class Emergency {
public:
    // Called once "open" has returned. Until then browser_ is empty, and a second Ctrl-C has
    // nothing to kill: it waits for the usual close and then ends the process.
    void hold(std::optional<HeldBrowser> browser) {
        std::lock_guard lock(mutex_);
        browser_ = std::move(browser);
    }
    void done() {
        std::lock_guard lock(mutex_);
        done_ = true;
        ended_.notify_all();
    }
    // Kills the browser, so that the running action fails at once and the usual close
    // follows; if that does not finish soon, removes the temporary profile itself and ends.
    void end_at_once(Console& console) {
        console.line("Ending now; closing the browser.");
        // The lock guards browser_ and done_ against the main thread. wait_for gives it up while
        // waiting, so done() can get in, and takes it again before returning.
        std::unique_lock lock(mutex_);
        if (browser_) end_browser_at_once(*browser_);
        // The predicate also covers a done() that came before this wait, whose notification nobody
        // heard, and wakes without a cause.
        if (ended_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) return;
        if (browser_) {
            std::error_code ignored;
            fs::remove_all(browser_->temporary_folder, ignored);
        }
        // _Exit runs no destructors and flushes no streams, so the console has to be finished by
        // hand. The mutex is still held here: a main thread that gets through its close now blocks
        // in done() instead of returning a second exit code.
        console.finish();
        std::_Exit(PAUSED);
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<HeldBrowser> browser_;
    bool done_ = false;
};

class Run {
public:
    // The callbacks in context_ capture this, so a Run must stay where it was built. request is
    // kept by reference and must outlive it; run_command holds both in the same block.
    Run(const Request& request, Prepared prepared)
        : request_(request),
          prepared_(std::move(prepared)),
          console_(stdout, is_terminal(stdout), Console::ASK_TERMINAL),
          context_{[this](const std::string& text) { console_.line(text); }, stop_, events_,
                   [this](const Progress& progress) { console_.progress(progress); }} {}

    int execute() {
        const std::string command = request_.backup ? "backup" : "scan";
        console_.keep_log(state_folder() / RUN_LOG);
        console_.note("kestrabel-cli " + command + " started for " + path_text(prepared_.regular) +
                      (prepared_.express ? " and " + path_text(*prepared_.express) : ""));
        InterruptWatch watch(
            stop_,
            [this] {
                console_.line(
                    "Pausing after the current operation; press Ctrl-C again to end at once.");
            },
            [this] { emergency_.end_at_once(console_); });
        WorkerSetup setup = workflow_setup(prepared_.session);
        WorkerSession session;
        int code = PAUSED;
        std::optional<DestinationLock> regular_lock, express_lock;
        std::optional<ProfileLock> profile_lock;
        try {
            // Held for the whole command, and taken before any browser opens: a second run
            // on the same folders or the same kept profile is refused at once.
            for (const auto& [lock, folder] :
                 {std::pair{&regular_lock, std::optional(prepared_.regular)},
                  std::pair{&express_lock, prepared_.express}}) {
                if (!folder) continue;
                const std::string subject = "The backup folder " + path_text(*folder);
                check_records_folder(*folder, subject);
                take(*lock, *folder, subject);
            }
            const fs::path& profile = prepared_.session.persistent_profile;
            if (!profile.empty())
                take(profile_lock, profile, "The browser profile folder " + path_text(profile));
            // A backup writes both manifests; a broken one is found before the browser opens,
            // not after the first phase.
            if (request_.backup) {
                check_manifest(prepared_.regular);
                check_manifest(*prepared_.express);
            }
            setup.start(session);
            code = carry_out(setup.actions, session);
        } catch (const ValidationError& error) {
            console_.line(error.what());
            code = UNUSABLE;
        } catch (const SignInRequired& error) {
            // The page's own words point to a browser window, which a headless run lacks.
            console_.line(std::string("Paused: ") + error.what());
            if (request_.headless) console_.line(HEADLESS_SIGN_IN);
            console_.line(
                "Finished work is kept; the same command resumes where this one stopped.");
            code = PAUSED;
        } catch (const std::exception& error) {
            // The window's words for a command that ended early.
            console_.line(std::string("Paused: ") + error.what());
            console_.line(
                "Finished work is kept; the same command resumes where this one stopped.");
            code = PAUSED;
        }
        close(session);
        emergency_.done();
        console_.finish();
        console_.note("kestrabel-cli " + command + " ended with exit code " + std::to_string(code) +
                      ".");
        return code;
    }

private:
    // Calls the action directly, so its work is over and its events are in events_ when this
    // returns. Actions that need no plan get a null one.
    void act(const ActionTable& actions, const std::string& name, WorkerSession& session,
             const Json& plan = nullptr) {
        WorkerCommand command{name, prepared_.regular, prepared_.express, plan, prepared_.criteria};
        actions.at(name)(command, session, context_);
    }

    int carry_out(const ActionTable& actions, WorkerSession& session) {
        check_saved_inventory(
            prepared_.regular, request_.refresh, prepared_.criteria,
            [this](const std::string& text) { console_.line(text); },
            "Run the command again with --refresh");
        act(actions, "open", session);
        emergency_.hold(held_browser(session));
        sign_in(session);
        act(actions, request_.refresh ? "refresh" : "review", session);
        const Json inventory = posted_inventory();
        if (!request_.backup) {
            const fs::path reports = write_reports(prepared_.regular, inventory,
                                                   review_options(inventory, prepared_.criteria));
            console_.line("Reports: " + path_text(reports));
            return ending(inventory.value("scan_incomplete", false), "scan-failures.csv");
        }
        const Json plan = selection_for(prepared_, inventory);
        const fs::path reports = write_reports(prepared_.regular, inventory, plan["options"], true);
        console_.line("Reports: " + path_text(reports));
        act(actions, request_.test ? "test" : request_.retry ? "retry" : "run", session, plan);
        return ending(false, "failures.csv",
                      still_failed(string_member(plan["queue"], "snapshot")));
    }

    void sign_in(WorkerSession& session) {
        // A wait of zero is a plain check: a session already signed in, for example through a kept
        // profile, goes on without any message.
        if (wait_for_sign_in(session, std::chrono::milliseconds(0))) return;
        const std::string seconds = std::to_string(request_.sign_in_seconds);
        const bool headless = request_.headless;
        console_.line(headless ? "Waiting up to " + seconds +
                                     " seconds for the Adobe sign-in. This run has no browser "
                                     "window (--headless), so nobody can sign in here."
                               : "Sign into Adobe in the browser window that opened; waiting "
                                 "up to " +
                                     seconds + " seconds.");
        // The error thrown here is caught in execute as a pause, so a missed sign-in ends with
        // exit code 3 and a later run can take up the work.
        if (!wait_for_sign_in(session, std::chrono::seconds(request_.sign_in_seconds))) {
            throw std::runtime_error(
                "Nobody signed into Adobe within " + seconds + " seconds. " +
                (headless ? std::string(HEADLESS_SIGN_IN)
                          : "Run the command again and sign in in its browser window (or keep "
                            "the sign-in between runs with --profile)."));
        }
    }

    Json posted_inventory() {
        Json inventory;
        while (auto event = events_.try_get()) {
            if (auto* ready = std::get_if<InventoryEvent>(&*event))
                inventory = std::move(ready->inventory);
        }
        if (inventory.is_null()) throw std::runtime_error("The review delivered no inventory.");
        return inventory;
    }

    // How many items of the selection are recorded as failed in either destination, by this
    // run or an earlier one: a scheduled backup is not finished while any is missing.
    std::size_t still_failed(const std::string& snapshot) const {
        // The two destinations keep separate stores, and the express one files the same selection
        // under "express-" plus the snapshot. With 2 failed names in the first and 1 in the second
        // the result is 3.
        std::size_t count = BackupStore(prepared_.regular).failed_names(snapshot).size();
        if (prepared_.express)
            count += BackupStore(*prepared_.express).failed_names("express-" + snapshot).size();
        return count;
    }

    // 1 with the failed items listed and where they are logged, else 0.
    int ending(bool folders_failed, const char* log_file, std::size_t still_failed = 0) {
        const auto failures = console_.failures();
        if (failures.empty() && !folders_failed && still_failed == 0) return FINISHED;
        console_.finish();
        if (!failures.empty() || still_failed == 0) {
            std::printf("%zu items failed in this run:\n", failures.size());
            for (const auto& failure : failures)
                std::printf("  %s\n", failure.c_str());
        }
        if (still_failed > failures.size()) {
            std::printf(
                "%zu items of this selection failed in an earlier run and are still not "
                "backed up.\n",
                still_failed - failures.size());
        }
        // Only logs that exist: a phase with no failure ever writes none.
        std::vector<std::string> logs;
        for (const auto& folder : {std::optional<fs::path>(prepared_.regular), prepared_.express}) {
            std::error_code error;
            if (folder && fs::exists(*folder / STATE_FOLDER / log_file, error))
                logs.push_back(path_text(*folder / STATE_FOLDER / log_file));
        }
        for (std::size_t i = 0; i < logs.size(); ++i)
            std::printf("%s%s", i == 0 ? "See " : " and ", printable_text(logs[i]).c_str());
        if (request_.backup) {
            std::fputs(logs.empty() ? "--retry attempts them again.\n"
                                    : "; --retry attempts them again.\n",
                       stdout);
        } else if (!logs.empty()) {
            std::fputs(".\n", stdout);
        }
        std::fflush(stdout);
        return ITEMS_FAILED;
    }

    // Runs after every outcome, also when setup.start failed and left these functions unset, hence
    // the tests. An error here is only reported, so it does not replace the exit code already
    // decided.
    void close(WorkerSession& session) {
        try {
            if (session.close_browser) session.close_browser();
            if (session.stop_driver) session.stop_driver();
        } catch (const std::exception& error) {
            console_.line(std::string("Could not close the browser: ") + error.what());
        }
    }

    const Request& request_;
    Prepared prepared_;
    Console console_;
    StopFlag stop_;
    // Filled by the actions through context_ and read by posted_inventory.
    BlockingQueue<UiEvent> events_;
    WorkerContext context_;
    Emergency emergency_;
};

int run_command(const std::vector<std::string>& args, bool backup) {
    const char* usage = backup ? BACKUP_USAGE : SCAN_USAGE;
    try {
        const Request request = parse_request(args, backup);
        Run run(request, prepare(request));
        return run.execute();
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s\nUsage: kestrabel-cli %s\n", printable_text(error.what()).c_str(),
                     usage);
        return UNUSABLE;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", printable_text(error.what()).c_str());
        return UNUSABLE;
    }
}

}  // namespace

int run_scan(const std::vector<std::string>& args) {
    return run_command(args, false);
}

int run_backup_command(const std::vector<std::string>& args) {
    return run_command(args, true);
}

}  // namespace kestrabel::cli
