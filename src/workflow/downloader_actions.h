#pragma once
#include "workflow/session.h"

// The single-phase window's worker: the same browser session and files-page driver as the
// main window, with its own commands ("open", "scan", "test", "download", "retry"), each
// working on one destination folder.

namespace kestrabel {

struct DownloaderOptions {
    bool headless = false;  // tests; the window always shows Edge
    ExecutableResolver resolve = browser_executable;
};

// "open": Microsoft Edge alone, on the "Your files" page.
void open_edge_action(const WorkerCommand& command, WorkerSession& session,
                      const WorkerContext& context);

// "scan": the folder the browser shows (and, with include_subfolders, everything below it)
// into the destination, resuming an interrupted scan of the same shape.
void scan_shown_folder_action(const WorkerCommand& command, WorkerSession& session,
                              const WorkerContext& context);

// "test", "download", "retry": the destination's saved queue through the Download action;
// 5 files for "test", only the logged failures for "retry".
void download_queue_action(const WorkerCommand& command, WorkerSession& session,
                           const WorkerContext& context);

// The single-phase window's worker: these actions, the shared session start, and its way of
// telling a failed command.
WorkerSetup downloader_setup(DownloaderOptions options = {});

}  // namespace kestrabel
