#include "workflow/worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;

// Runs the worker on its own thread, as the window does, and collects what it posts.
class WorkerHarness {
public:
    WorkerHarness(ActionTable actions, std::function<void(WorkerSession&)> start = {})
        : context{[this](const std::string& text) {
                      events.put({"log", text});
                  },
                  stop, events},
          thread([this, actions = std::move(actions), start = std::move(start)] {
              run_worker(commands, context, actions, start);
          }) {}
    ~WorkerHarness() {
        if (thread.joinable()) {
            commands.put({"quit", {}, {}, nullptr, nullptr});
            thread.join();
        }
    }
    void post(const std::string& command) { commands.put({command, {}, {}, nullptr, nullptr}); }
    // Events up to and including the next "done".
    std::vector<UiEvent> until_done() {
        std::vector<UiEvent> seen;
        while (auto event = events.get(10s)) {
            seen.push_back(*event);
            if (event->kind == "done") return seen;
        }
        ADD_FAILURE() << "no done within 10 s";
        return seen;
    }
    BlockingQueue<WorkerCommand> commands;
    BlockingQueue<UiEvent> events;
    StopFlag stop;
    WorkerContext context;
    std::thread thread;
};

std::vector<std::string> texts(const std::vector<UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.kind + ":" +
                      (e.value.is_string() ? e.value.get<std::string>() : e.value.dump()));
    return out;
}

TEST(Worker, EveryCommandEndsWithDoneAndErrorsBecomePausedLines) {
    ActionTable actions;
    actions["review"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        c.log("scanning");
    };
    actions["run"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext&) {
        throw LayoutError("Switch Your files to list view, then resume.");
    };
    actions["test"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        if (c.stop.is_set()) throw Stopped("Paused before the next file.");
    };
    WorkerHarness worker(actions);

    worker.post("review");
    EXPECT_EQ(texts(worker.until_done()), (std::vector<std::string>{"log:scanning", "done:null"}));
    worker.post("run");
    EXPECT_EQ(texts(worker.until_done()),
              (std::vector<std::string>{"log:Paused: Switch Your files to list view, then resume.",
                                        "done:null"}));
    worker.stop.set();
    worker.post("test");
    EXPECT_EQ(texts(worker.until_done()),
              (std::vector<std::string>{"log:Paused: Paused before the next file.", "done:null"}));
    worker.post("retry");
    EXPECT_EQ(texts(worker.until_done()),
              (std::vector<std::string>{
                  "log:Paused: The \"retry\" command is not one this program knows.",
                  "done:null"}));
}

TEST(Worker, AFailureWithTheFilesPageClosedReportsTheBrowserAsClosed) {
    bool page_open = true;
    ActionTable actions;
    actions["open"] = [&](const WorkerCommand&, WorkerSession& s, const WorkerContext&) {
        s.files_page_open = [&] { return page_open; };
    };
    actions["review"] = [&](const WorkerCommand&, WorkerSession&, const WorkerContext&) {
        page_open = false;
        throw std::runtime_error("The browser window was closed.");
    };
    WorkerHarness worker(actions);
    worker.post("open");
    EXPECT_EQ(texts(worker.until_done()), (std::vector<std::string>{"done:null"}));
    worker.post("review");
    EXPECT_EQ(texts(worker.until_done()),
              (std::vector<std::string>{"log:Paused: The browser window was closed.",
                                        "opened:false", "done:null"}));
}

TEST(Worker, IdlesOnAnOpenFilesPageAndClosesEverythingAtQuit) {
    std::atomic<int> idle_waits{0};
    std::atomic<bool> closed{false}, stopped{false};
    ActionTable actions;
    actions["open"] = [&](const WorkerCommand&, WorkerSession& s, const WorkerContext&) {
        s.files_page_open = [] { return true; };
        s.idle_wait = [&] {
            ++idle_waits;
            throw std::runtime_error("ignored while idle");
        };
        s.close_browser = [&] { closed = true; };
        s.stop_driver = [&] { stopped = true; };
    };
    {
        WorkerHarness worker(actions);
        worker.post("open");
        worker.until_done();
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (idle_waits < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(idle_waits, 2) << "the idle worker never waited on the files page";
        worker.post("review");  // still answered after idle errors
        EXPECT_EQ(worker.until_done().back().kind, "done");
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(stopped);
}

TEST(Worker, AStartFailureIsLoggedAndEndsTheWorkerWithDone) {
    std::atomic<bool> stopped{false};
    WorkerHarness worker({}, [&](WorkerSession& s) {
        s.stop_driver = [&] { stopped = true; };
        throw std::runtime_error("the driver is missing");
    });
    EXPECT_EQ(
        texts(worker.until_done()),
        (std::vector<std::string>{"log:Could not start: the driver is missing", "done:null"}));
    worker.thread.join();
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace kestrabel
