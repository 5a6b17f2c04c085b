/*
 * Runs the worker's command loop: it takes a command from the queue, looks up its action, runs it
 * and posts a done event whether it succeeded or failed. While the queue is empty it gives an open
 * files page time to work. Loop and actions share one session, whose hooks tell the loop if a page
 * is open and how to shut down. An action's error ends with its command; an error in the start
 * ends the loop, and teardown follows either way.
 */
#include "workflow/worker.h"

#include <exception>

#include "common/errors.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;

bool files_page_open(const WorkerSession& session) {
    return session.files_page_open && session.files_page_open();
}

void idle_on_files_page(WorkerSession& session) {
    if (!session.idle_wait || !files_page_open(session)) return;
    try {
        session.idle_wait();
    } catch (const std::exception&) {
        // The page may have gone meanwhile; the next command will find out and say so.
    }
}

void report_failure(const std::exception& error, const WorkerSession& session,
                    const WorkerContext& context, const FailureWording& wording) {
    if (wording.pause_alone && dynamic_cast<const Stopped*>(&error)) {
        context.log(error.what());
        return;
    }
    context.log(wording.prefix + error.what());
    // Asks the hook itself rather than files_page_open, because an empty hook means no page was
    // ever opened, which is no reason to announce a closed one.
    if (session.files_page_open && !session.files_page_open()) {
        context.events.put(OpenedEvent{false});
        if (!wording.browser_closed_line.empty()) context.log(wording.browser_closed_line);
    }
}

void carry_out(const WorkerCommand& command, WorkerSession& session, const WorkerContext& context,
               const ActionTable& actions, const FailureWording& wording) {
    Ending ending = Ending::Finished;
    try {
        auto action = actions.find(command.command);
        if (action == actions.end()) {
            throw std::runtime_error("The \"" + command.command +
                                     "\" command is not one this program knows.");
        }
        action->second(command, session, context);
    } catch (const std::exception& error) {
        ending = dynamic_cast<const Stopped*>(&error) ? Ending::Paused : Ending::Failed;
        report_failure(error, session, context, wording);
    }
    // Posted after the failure has been told, so the log line comes before the done event.
    context.events.put(DoneEvent{ending});
}

// The browser closes before its driver stops. Each step has its own try, so a failed close still
// lets the driver stop.
void teardown(WorkerSession& session) {
    try {
        if (session.close_browser) session.close_browser();
    } catch (const std::exception&) {
        // Closing is best effort: the browser may already be gone.
    }
    try {
        if (session.stop_driver) session.stop_driver();
    } catch (const std::exception&) {
        // Same: nothing is left to save at this point.
    }
}

}  // namespace

const char* event_name(const UiEvent& event) {
    // The visitor needs a handler for each alternative, so an event type added to UiEvent does not
    // compile until it is named here.
    return std::visit(EventHandlers{[](const LogEvent&) { return "log"; },
                                    [](const ProgressEvent&) { return "progress"; },
                                    [](const OpenedEvent&) { return "opened"; },
                                    [](const DoneEvent&) { return "done"; },
                                    [](const EndedEvent&) { return "ended"; },
                                    [](const InventoryEvent&) { return "inventory"; }},
                      event);
}

void run_worker(BlockingQueue<WorkerCommand>& commands, const WorkerContext& context,
                const ActionTable& actions, const std::function<void(WorkerSession&)>& start,
                const FailureWording& wording) {
    WorkerSession session;
    try {
        if (start) start(session);
        for (;;) {
            std::optional<WorkerCommand> command = commands.get(100ms);
            if (!command) {
                idle_on_files_page(session);
                continue;
            }
            // Handled before the action table is consulted, so "quit" posts no done event.
            if (command->command == "quit") break;
            carry_out(*command, session, context, actions, wording);
        }
    } catch (const std::exception& error) {
        // After a failed start no command is taken from the queue.
        context.log(std::string("Could not start: ") + error.what());
        context.events.put(DoneEvent{Ending::Failed});
    }
    teardown(session);
}

}  // namespace kestrabel
