/*
 * Carries out the worker's open, review, refresh, test, run and retry commands on one browser that
 * is kept between them. Starting a session creates an empty holder and the hooks that later close
 * it. Opening fills the holder with browser, context and files page; reviews and backups then
 * borrow that page and fail with an error when there is none. The Express page is made only in the
 * middle of a backup, when the run asks for it. Results leave as events and log lines, failures as
 * exceptions for the worker loop to word.
 */
#include "workflow/session.h"

#include <stdexcept>

#include "automation/express_queue.h"
#include "automation/hosts.h"
#include "automation/inventory.h"
#include "common/destination_lock.h"
#include "common/errors.h"
#include "common/paths.h"
#include "driver/browser_process.h"
#include "selection/selection.h"
#include "store/storage.h"
#include "workflow/progress_text.h"
#include "workflow/workflow.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;

const char* const LEAVE_THE_BROWSER =
    "Kestrabel works in its browser window from here on without taking your keyboard or "
    "mouse: leave that window open, and keep using your computer as you like.";
const char* const EXPRESS_SIGN_IN_IN_FRONT =
    "Adobe Express asks you to sign in: its page is now in front. Sign in there, and the "
    "backup goes on by itself.";
const char* const SIGN_IN_IN_FRONT = "The browser window that asks you to sign in is now in front.";
// Also serves as a marker: backup_action compares an error's text with this one to learn whether
// the sign-in page was already shown, so both uses must keep sharing this constant.
const char* const SIGN_INTO_EXPRESS =
    "Sign into Express in this browser window, then resume. Regular files are saved.";

// Takes the session apart from the inside out: first the hooks, which hold a raw pointer to the
// files page, then the pages, their context and the browser. With nothing held it does nothing, so
// each open can call it first.
void close_held_browser(BrowserSession& browser, WorkerSession& session) {
    session.files_page_open = {};
    session.idle_wait = {};
    browser.exporter.reset();
    browser.files_page.reset();
    browser.context.reset();
    if (browser.browser) {
        // The browser leaves the holder before close() is called, so if closing throws, the
        // session already counts as having none. The explicit reset is needed because a moved-from
        // optional still holds a value.
        std::optional<Browser> held = std::move(browser.browser);
        browser.browser.reset();
        held->close();
    }
}

void start_session(WorkerSession& session, const SessionOptions& options) {
    auto browser = std::make_shared<BrowserSession>();
    browser->headless = options.headless;
    browser->resolve = options.resolve;
    browser->persistent_profile = options.persistent_profile;
    session.browser = browser;
    // This hook refers to the session it is stored in, so it must not be copied to anything that
    // outlives that session. The holder is captured as a shared pointer and lives as long as
    // either hook.
    session.close_browser = [&session, browser] { close_held_browser(*browser, session); };
    session.stop_driver = [browser] {
        // A session that quits without an open never marked its driver in use, and then there is
        // nothing to stop.
        if (browser->driver.in_use()) browser->driver.stop();
    };
}

}  // namespace

BrowserSession& browser_session(WorkerSession& session) {
    if (!session.browser) throw std::runtime_error("The browser session was not started.");
    return *session.browser;
}

void open_files_page(WorkerSession& session, const WorkerContext& context,
                     const BrowserLauncher& launch) {
    BrowserSession& held = browser_session(session);
    // The old browser goes before the new one is launched, while the driver stays in use across
    // opens. If the launch then throws, the session holds no files page and later commands ask for
    // an open.
    close_held_browser(held, session);
    if (!held.driver.in_use()) held.driver.mark_in_use();
    held.browser = launch(held, context.log);
    ContextOptions options;
    options.viewport_width = 1400;
    options.viewport_height = 900;
    options.accept_downloads = true;
    held.context = held.browser->new_context(options);
    held.files_page = std::make_unique<AdobeBrowser>(*held.context, context.log, context.stop);
    held.exporter.reset();
    held.files_page->page.go_to(home_url());
    AdobeBrowser* files = held.files_page.get();
    // Both hooks keep the raw page pointer. It stays valid because close_held_browser empties them
    // before it destroys the page; code that replaces files_page elsewhere must do the same.
    session.files_page_open = [files] { return !files->page.is_closed(); };
    session.idle_wait = [files] { files->page.wait(100ms); };
    context.events.put(OpenedEvent{true});
}

void open_action(const WorkerCommand&, WorkerSession& session, const WorkerContext& context) {
    open_files_page(session, context, [](BrowserSession& held, const LogFunction& log) {
        return launch_browser(held.driver, log, held.resolve, held.headless,
                              held.persistent_profile);
    });
    context.log(
        "Sign into Adobe and open Your files. Set date/type criteria first, then click Scan & "
        "review folders/files.");
}

// Tests only that a page driver exists, not that its window is still open. The reference lasts
// until the next open or close.
AdobeBrowser& files_page(WorkerSession& session) {
    BrowserSession& held = browser_session(session);
    if (!held.files_page) {
        throw LayoutError("Sign into Adobe and open Your files in the downloader browser first.");
    }
    return *held.files_page;
}

namespace {

// Returns a reference into the command's own optional, so the command must outlive it.
const std::filesystem::path& folder_of(const std::optional<std::filesystem::path>& folder) {
    if (!folder) throw std::runtime_error("Choose both local backup folders.");
    return *folder;
}

}  // namespace

void review_action(const WorkerCommand& command, WorkerSession& session,
                   const WorkerContext& context) {
    if (!has_criteria(command.criteria)) {
        throw std::runtime_error("Choose dates and file types before scanning.");
    }
    // A copy, because the command is const and these criteria are moved into the event at the end.
    Json criteria = command.criteria;
    const std::filesystem::path& regular = folder_of(command.regular);
    AdobeBrowser& files = files_page(session);
    // Lives until the action returns, so the damage check, the scan and the reading of its result
    // all happen under one lock.
    const DestinationLock lock(regular, program_name());
    const bool refresh = command.command == "refresh";
    // Must come before load_inventory. On a refresh a damaged file is moved aside here; on a
    // review the error ends the command before any scan starts.
    check_saved_inventory(regular, refresh, criteria, context.log,
                          "Use “Rescan Your files using chosen types”");
    if (refresh || !std::filesystem::exists(regular / STATE_FOLDER / QUEUE_FILE)) {
        context.log(std::string(express_only(criteria)
                                    ? "Scanning Adobe Express projects only, including subfolders."
                                    : "Scanning all types in Your files and subfolders.") +
                    " No files are downloading yet.");
    }
    files.progress = with_time_left(context.progress);
    Json inventory = load_inventory(files, regular, refresh, criteria);
    // An inventory without this field counts as complete.
    if (inventory.value("scan_incomplete", false)) {
        context.log("PARTIAL INVENTORY: " +
                    std::to_string(inventory.value("scan_errors", Json::array()).size()) +
                    " folders failed. See .adobe-backup/scan-failures.csv before relying on this "
                    "backup.");
    }
    // The worker is done with both: a large inventory is handed over, not copied.
    context.events.put(InventoryEvent{regular, std::move(inventory), refresh, std::move(criteria)});
    context.log(
        "Inventory ready. Your criteria are applied. Select folders and files, then Apply "
        "selection.");
}

bool wait_for_sign_in(WorkerSession& session, std::chrono::milliseconds timeout) {
    AdobeBrowser& files = files_page(session);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The address is tested before the deadline, so even a zero timeout returns true when the page
    // is already there. With 600 ms the tests fall at about 0, 250, 500 and 750 ms, and the last
    // one gives up: the wait can overrun by one step.
    for (;;) {
        files.check_stop();
        if (files.page.is_closed()) {
            throw std::runtime_error(
                "The browser window was closed before anyone signed in. Open it again and sign "
                "in.");
        }
        if (is_files_page(files.page.url())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        files.page.wait(250ms);
    }
}

std::optional<HeldBrowser> held_browser(WorkerSession& session) {
    if (!session.browser || !session.browser->browser) return std::nullopt;
    const Browser& browser = *session.browser->browser;
    // The result shares ownership of the process reference and holds its own copy of the folder
    // path, so it stays usable after the worker has dropped the browser.
    return HeldBrowser{browser.process(), browser.profile_folder()};
}

void end_browser_at_once(const HeldBrowser& browser) {
    if (browser.process) kill_browser_process(*browser.process);
}

void prepare_express(ExpressExporter& exporter, const LogFunction& log) {
    // A prefix test: the start page still counts when a query or fragment follows its address.
    const auto at_home = [](const std::string& url) { return url.rfind(EXPRESS_HOME, 0) == 0; };
    if (!at_home(exporter.page.url())) {
        exporter.page.go_to(EXPRESS_HOME, express_pace::NAVIGATION);
        // Comes before the page is brought to the front, so nobody is asked to sign in on a page
        // that is_outside_adobe rejects.
        if (is_outside_adobe(exporter.page.url())) throw std::runtime_error(OUTSIDE_ADOBE);
        if (!at_home(exporter.page.url())) {
            // Adobe's sign-in: the one moment the browser needs the person.
            exporter.page.bring_to_front();
            if (log) log(EXPRESS_SIGN_IN_IN_FRONT);
        }
        try {
            exporter.page.wait_for_url(at_home, std::chrono::milliseconds(45000));
        } catch (const std::exception&) {
            // Any failure of the 45-second wait, not just running out of time, becomes a sign-in
            // request; the cause stays nested inside it.
            std::throw_with_nested(SignInRequired(SIGN_INTO_EXPRESS));
        }
    }
    exporter.check_session();
}

namespace {

// The page that left for Adobe's sign-in during a run comes to the front, where the person
// signs in before resuming.
void show_sign_in(BrowserSession& held, AdobeBrowser& files, const LogFunction& log) {
    Page* waiting = nullptr;
    if (!files.page.is_closed() && !is_files_page(files.page.url())) waiting = &files.page;
    // Tested second, so the Express page wins when both pages have left their places.
    if (held.exporter && !held.exporter->page.is_closed() &&
        !is_page_of(held.exporter->page.url(), EXPRESS_HOST))
        waiting = &held.exporter->page;
    if (!waiting) return;
    try {
        waiting->bring_to_front();
        if (log) log(SIGN_IN_IN_FRONT);
    } catch (const std::exception&) {
        // The pause's own sentence says what to do; a browser going away cannot show it.
    }
}

}  // namespace

void backup_action(const WorkerCommand& command, WorkerSession& session,
                   const WorkerContext& context) {
    BrowserSession& held = browser_session(session);
    AdobeBrowser& files = files_page(session);
    BackupRun run;
    run.regular = folder_of(command.regular);
    run.express = folder_of(command.express);
    // The three commands differ only here: "test" sets a limit of 5, "retry" sets its flag, and
    // "run" leaves both alone.
    if (command.command == "test") run.limit = 5;
    run.retry_failed = command.command == "retry";
    run.selection = command.plan;
    run.progress = with_time_left(context.progress);
    // Called back by run_backup once it knows there is something to export. An exporter from an
    // earlier run is reused unless its page was closed, and it is prepared again each time because
    // its page may have moved on since.
    const auto express_page = [&]() -> ExpressExporter& {
        if (!held.exporter || held.exporter->page.is_closed()) {
            held.exporter =
                std::make_unique<ExpressExporter>(*held.context, context.log, context.stop);
        }
        prepare_express(*held.exporter, context.log);
        return *held.exporter;
    };
    if (context.log && !held.headless) context.log(LEAVE_THE_BROWSER);
    try {
        run_backup(files, run, context.log, context.stop, express_page);
    } catch (const SignInRequired& error) {
        // The Express sign-in before the phase was shown, and said so, while it was awaited.
        if (!held.headless && error.what() != std::string(SIGN_INTO_EXPRESS))
            show_sign_in(held, files, context.log);
        throw;
    }
}

WorkerSetup workflow_setup(SessionOptions options) {
    WorkerSetup setup;
    setup.actions["open"] = open_action;
    setup.actions["review"] = review_action;
    setup.actions["refresh"] = review_action;
    for (const char* command : {"test", "run", "retry"})
        setup.actions[command] = backup_action;
    // The options are captured by value because the start is called later, when this function's
    // parameter is gone.
    setup.start = [options](WorkerSession& session) { start_session(session, options); };
    return setup;
}

}  // namespace kestrabel
