#pragma once
// The program's worker thread with the workflow's actions, headless, pointed at a simulator,
// driven by posting commands as the window does.
#include <thread>

#include "common/paths.h"
#include "support/event_text.h"
#include "support/headless_browser.h"
#include "workflow/session.h"

namespace kestrabel::testing {

class WorkflowWorker {
public:
    // extra actions join the program's own (tests add probes with them).
    WorkflowWorker(const Simulator& sim, ActionTable extra = {})
        : WorkflowWorker(sim, with(workflow_setup(options()), std::move(extra))) {}
    // Any worker the program sets up, such as the single-phase window's.
    WorkflowWorker(const Simulator& sim, WorkerSetup setup) {
        set_env("KESTRABEL_BROWSER_ARGS", Json(sim.browser_args()).dump());
        thread_ = std::thread([this, setup = std::move(setup)] {
            WorkerContext context{
                [this](const std::string& text) { events.put(LogEvent{text}); }, stop, events,
                [this](const Progress& progress) { events.put(ProgressEvent{progress}); }};
            run_worker(commands, context, setup.actions, setup.start, setup.wording);
        });
    }
    // Headless Debian Chromium for every channel.
    static SessionOptions options() {
        SessionOptions options;
        options.headless = true;
        options.resolve = [](const std::string&) { return std::filesystem::path(CHROMIUM); };
        return options;
    }
    static WorkerSetup with(WorkerSetup setup, ActionTable extra) {
        for (auto& [name, action] : extra)
            setup.actions[name] = std::move(action);
        return setup;
    }
    ~WorkflowWorker() {
        quit();
        unset_env("KESTRABEL_BROWSER_ARGS");
    }
    WorkflowWorker(const WorkflowWorker&) = delete;
    WorkflowWorker& operator=(const WorkflowWorker&) = delete;

    void quit() {
        if (!thread_.joinable()) return;
        commands.put({"quit", {}, {}, nullptr, nullptr});
        thread_.join();
    }

    BlockingQueue<WorkerCommand> commands;
    BlockingQueue<UiEvent> events;
    StopFlag stop;

private:
    std::thread thread_;
};

}  // namespace kestrabel::testing
