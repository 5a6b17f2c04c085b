#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/concurrency.h"
#include "common/json_io.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/utf8.h"

namespace kestrabel {

// One user command for the worker. The criteria travel with the command, so the worker
// never reads controller state that the user interface may be changing.
struct WorkerCommand {
    std::string command;  // "open", "review", ..., "quit"
    // The regular-files folder, resolved; the single-phase window's one destination. Empty
    // for "quit".
    std::optional<std::filesystem::path> regular;
    std::optional<std::filesystem::path> express;
    Json plan;                       // the active SelectionPlan, or null
    Json criteria;                   // a copy of the controller's Criteria, or null
    bool include_subfolders = true;  // the single-phase window's scan reaches below its folder
};

// The events for the user interface, one type each.
// A line for the window's log and status line; every such line passes here, and is made
// printable on the way (printable_text), as the command line's are.
struct LogEvent {
    explicit LogEvent(std::string_view line) : text(printable_text(line)) {}
    std::string text;
};
struct ProgressEvent {
    Progress progress;
};
// Whether a files page is open.
struct OpenedEvent {
    bool open = false;
};
// After every command.
struct DoneEvent {
    Ending ending = Ending::Finished;
};
// The worker has ended, for "quit" or after a start failure: nothing posted later is carried
// out.
struct EndedEvent {};
// A scan or a saved inventory, ready for review.
struct InventoryEvent {
    std::filesystem::path regular;
    Json inventory;
    bool refreshed = false;
    Json criteria;
};
using UiEvent =
    std::variant<LogEvent, ProgressEvent, OpenedEvent, DoneEvent, EndedEvent, InventoryEvent>;

// "log", "progress", "opened", "done", "ended" or "inventory": how diagnostics name an event.
const char* event_name(const UiEvent& event);

// Builds a visitor from one lambda per event type.
template <typename... Handlers>
struct EventHandlers : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
EventHandlers(Handlers...) -> EventHandlers<Handlers...>;

struct BrowserSession;

// What the worker keeps from one command to the next. The start fills `browser` and the
// ending hooks, the "open" action the files-page hooks; the loop only needs to know whether
// a files page is open, how to idle on it, and how to end.
struct WorkerSession {
    std::shared_ptr<BrowserSession> browser;  // driver, browser, context, page drivers
    std::function<bool()> files_page_open;    // empty while no files-page driver exists
    std::function<void()> idle_wait;          // let the browser work ~100 ms on the files page
    std::function<void()> close_browser;
    std::function<void()> stop_driver;
};

// Everything an action may use besides its command and the session.
struct WorkerContext {
    LogFunction log;
    StopFlag& stop;
    BlockingQueue<UiEvent>& events;
    ProgressFunction progress;  // may be empty
};

using WorkerAction =
    std::function<void(const WorkerCommand&, WorkerSession&, const WorkerContext&)>;

// The commands a window's worker carries out, by name.
using ActionTable = std::map<std::string, WorkerAction>;

// How a failed command is told. The main window: "Paused: {error}" for every error. The
// single-phase window: a pause in its own words, anything else as "Could not finish:
// {error}" followed, when the files page is gone, by a line saying so.
struct FailureWording {
    std::string prefix = "Paused: ";
    bool pause_alone = false;         // a Stopped error is logged with its message only
    std::string browser_closed_line;  // logged after ("opened", false) when not empty
};

// Body of the worker thread: carries out commands one at a time until "quit", posting
// ("done", null) after each; any error ends only its command, worded as `wording` says.
// `start` loads the driver facility; its failure is a start failure.
void run_worker(BlockingQueue<WorkerCommand>& commands, const WorkerContext& context,
                const ActionTable& actions, const std::function<void(WorkerSession&)>& start,
                const FailureWording& wording = {});

}  // namespace kestrabel
