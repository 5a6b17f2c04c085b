#include "workflow/downloader_actions.h"

#include "automation/inventory.h"
#include "common/destination_lock.h"
#include "common/errors.h"
#include "common/paths.h"
#include "workflow/progress_text.h"
#include "workflow/workflow.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

const char* const SCAN_AGAIN = "Use “2  Scan current folder”";

// Returns a reference into the command, which must outlive it. Both callers ask for it first, so
// an unset folder ends the action before the browser or the lock is touched.
const fs::path& destination_of(const WorkerCommand& command) {
    if (!command.regular) throw ValidationError("Choose a full local folder path.");
    return *command.regular;
}

}  // namespace

void open_edge_action(const WorkerCommand&, WorkerSession& session, const WorkerContext& context) {
    bool edge = true;
    // The launcher runs before open_files_page returns, so capturing edge by reference holds and
    // the message below names the browser really chosen.
    open_files_page(session, context, [&edge](BrowserSession& held, const LogFunction& log) {
        // Edge is rare off Windows: without it Chrome or Chromium opens, and says so.
        if (!edge_comes_with_the_system()) {
            try {
                // Called only to learn whether Edge can be found; a failure selects the fallback.
                held.resolve("msedge");
            } catch (const std::runtime_error&) {
                edge = false;
                return launch_browser(held.driver, log, held.resolve, held.headless);
            }
        }
        return launch_channel(held.driver, "msedge", held.headless, log, held.resolve);
    });
    context.log(edge ? "Sign into Adobe in Edge. Then choose Scan current folder here."
                     : "Sign into Adobe in that browser. Then choose Scan current folder here.");
}

void scan_shown_folder_action(const WorkerCommand& command, WorkerSession& session,
                              const WorkerContext& context) {
    const fs::path& destination = destination_of(command);
    const DestinationLock lock(destination, program_name());
    // Every scan here may resume the checkpoint, and this window has no other way to start
    // afresh: a damaged one is set aside, its bytes kept, and a new scan starts.
    check_saved_document(destination / STATE_FOLDER / CHECKPOINT_FILE, "scan checkpoint", true,
                         context.log, SCAN_AGAIN);
    AdobeBrowser& files = files_page(session);
    // The main window's review may have narrowed the filter; this window lists everything.
    files.type_filter = std::string(ALL_TYPES);
    files.progress = with_time_left(context.progress);
    files.scan(destination, command.include_subfolders, true);
}

void download_queue_action(const WorkerCommand& command, WorkerSession& session,
                           const WorkerContext& context) {
    DownloadRequest request;
    request.destination = destination_of(command);
    request.queue_path = request.destination / STATE_FOLDER / QUEUE_FILE;
    if (command.command == "test") request.limit = 5;
    request.retry_failed = command.command == "retry";
    const DestinationLock lock(request.destination, program_name());
    Json queue;
    check_saved_document(*request.queue_path, "inventory", false, context.log, SCAN_AGAIN, &queue);
    AdobeBrowser& files = files_page(session);
    // Each record keeps its item's stamp, for incremental runs of the main window later.
    request.versions.stamps = item_versions(queue).stamps;
    // The browser stays behind the person's work: the downloads need no one.
    files.progress = with_time_left(context.progress);
    files.download(request);
}

WorkerSetup downloader_setup(DownloaderOptions options) {
    SessionOptions session;
    session.headless = options.headless;
    session.resolve = options.resolve;
    WorkerSetup setup;
    // Only start is taken over, so none of the main window's actions, such as "review", come
    // along.
    setup.start = workflow_setup(session).start;  // the same browser session as the main window
    setup.actions["open"] = open_edge_action;
    setup.actions["scan"] = scan_shown_folder_action;
    // One function serves all three and tells them apart by the command's name.
    for (const char* command : {"test", "download", "retry"})
        setup.actions[command] = download_queue_action;
    setup.wording.prefix = "Could not finish: ";
    setup.wording.pause_alone = true;
    setup.wording.browser_closed_line = "The browser was closed. Reopen Adobe to continue.";
    return setup;
}

}  // namespace kestrabel
