#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "automation/adobe_browser.h"
#include "automation/browser_runtime.h"
#include "automation/express_exporter.h"
#include "driver/browser.h"
#include "workflow/worker.h"

// The worker's browser session and the action table that the window and the command line
// share: both run exactly these actions on the worker thread.

namespace kestrabel {

// Owned by the worker thread; kept from one command to the next.
struct BrowserSession {
    Driver driver;  // started by the first "open", reused by later ones
    std::optional<Browser> browser;
    std::optional<BrowserContext> context;
    std::unique_ptr<AdobeBrowser> files_page;   // the "Your files" page
    std::unique_ptr<ExpressExporter> exporter;  // the Express page, made by the first run
    bool headless = false;
    ExecutableResolver resolve = browser_executable;
    std::filesystem::path persistent_profile;  // empty: a temporary profile
};

struct SessionOptions {
    bool headless = false;
    ExecutableResolver resolve = browser_executable;
    // A profile folder kept between runs, so that a sign-in outlives the browser.
    std::filesystem::path persistent_profile;
};

// What the worker can do, and how it starts.
struct WorkerSetup {
    ActionTable actions;
    std::function<void(WorkerSession&)> start;
    FailureWording wording;
};

// The program's worker: every action, and a start that creates the browser session.
WorkerSetup workflow_setup(SessionOptions options = {});

// The session the start created; a plain error when there is none.
BrowserSession& browser_session(WorkerSession& session);

// "open": a fresh browser on the "Your files" page, ready for the user to sign in.
void open_action(const WorkerCommand& command, WorkerSession& session,
                 const WorkerContext& context);

// Starts a browser for an "open" in the held session (its driver already running).
using BrowserLauncher = std::function<Browser(BrowserSession& held, const LogFunction& log)>;

// What every "open" does around its launch: closes a browser still held, starts the driver,
// makes a 1400 by 900 context that accepts downloads and the files-page driver on it, sends
// that page to "Your files" and posts ("opened", true).
void open_files_page(WorkerSession& session, const WorkerContext& context,
                     const BrowserLauncher& launch);

// The files-page driver of the open browser; LayoutError when nothing was opened.
AdobeBrowser& files_page(WorkerSession& session);

// "review" and "refresh": the inventory a review works on, posted to the user interface.
void review_action(const WorkerCommand& command, WorkerSession& session,
                   const WorkerContext& context);

// "test", "run" and "retry": the applied selection through both phases.
void backup_action(const WorkerCommand& command, WorkerSession& session,
                   const WorkerContext& context);

// After "open": returns once the files page shows "Your files", that is once the user signed
// in (at once when the kept profile still is); false when the time runs out first. Raises
// Stopped when the stop flag is set, and an error when the page was closed.
bool wait_for_sign_in(WorkerSession& session, std::chrono::milliseconds timeout);

// The held browser as another thread may end it: its process and its temporary folder
// (which the worker removes when it closes the browser).
struct HeldBrowser {
    std::shared_ptr<const ProcessReference> process;
    std::filesystem::path temporary_folder;
};
std::optional<HeldBrowser> held_browser(WorkerSession& session);

// From any thread: kills that browser at once. The worker's next browser call fails, and its
// usual close still ends the helpers and removes the temporary folder.
void end_browser_at_once(const HeldBrowser& browser);

// Sends the Express page, behind the others, to the Express start page and checks its
// session; the page comes to the front, and the log says so, only when Adobe asks for a
// sign-in there.
void prepare_express(ExpressExporter& exporter, const LogFunction& log = {});

}  // namespace kestrabel
