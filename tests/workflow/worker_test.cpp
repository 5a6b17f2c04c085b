/*
 * Drives run_worker on a real thread and compares the events it posts back with exact expected
 * sequences. The tests fill an ActionTable with small lambdas that log, throw or install hooks in
 * the WorkerSession, then post commands by name. WorkerHarness puts log lines into the same queue
 * as the worker's own events, so their relative order is checked too. The session outlives a
 * single command: hooks set by "open" are still in force when a later command fails, when the
 * worker idles and when it quits.
 */
#include "workflow/worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"
#include "support/event_text.h"
#include "workflow/downloader_actions.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;

// Runs the worker on its own thread, as the window does, and collects what it posts.
class WorkerHarness {
public:
    // The thread starts inside the initializer list and uses the queues and the context at once.
    // This works because members are built in declaration order and the thread is declared last.
    // The table, start hook and wording are moved or copied into the thread's lambda, so the
    // caller's temporaries may go.
    WorkerHarness(ActionTable actions, std::function<void(WorkerSession&)> start = {},
                  FailureWording wording = {})
        : context{[this](const std::string& text) { events.put(LogEvent{text}); },
                  stop,
                  events,
                  {}},
          thread([this, actions = std::move(actions), start = std::move(start),
                  wording = std::move(wording)] {
              run_worker(commands, context, actions, start, wording);
          }) {}
    // Destroying a joinable std::thread ends the process, so the worker is told to quit and then
    // joined. A test that has already joined the thread itself leaves nothing to do here.
    ~WorkerHarness() {
        if (thread.joinable()) {
            commands.put({"quit", {}, {}, nullptr, nullptr});
            thread.join();
        }
    }
    void post(const std::string& command) { commands.put({command, {}, {}, nullptr, nullptr}); }
    // Events up to and including the next "done".
    std::vector<UiEvent> until_done() {
        // The 10 seconds apply to the wait for one event, not to the whole command. On a timeout
        // the failure is recorded and the partial list returned, so the test goes on to its
        // comparison instead of hanging.
        std::vector<UiEvent> seen;
        while (auto event = events.get(10s)) {
            seen.push_back(*event);
            if (std::holds_alternative<DoneEvent>(*event)) return seen;
        }
        ADD_FAILURE() << "no done within 10 s";
        return seen;
    }
    BlockingQueue<WorkerCommand> commands;
    BlockingQueue<UiEvent> events;
    StopFlag stop;
    WorkerContext context;
    // Must stay the last member: it uses the ones above from the moment it is built.
    std::thread thread;
};

std::vector<std::string> texts(const std::vector<UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(testing::event_text(e));
    return out;
}

// How the done that ends the events says the command ended.
Ending ending_of(const std::vector<UiEvent>& events) {
    // A list that does not end in done yields Failed. After a timeout that could equal the
    // expected ending, but until_done has then already recorded a failure.
    EXPECT_FALSE(events.empty());
    if (events.empty() || !std::holds_alternative<DoneEvent>(events.back())) return Ending::Failed;
    return std::get<DoneEvent>(events.back()).ending;
}

// Each done says how its command ended, so that a window can say so once nothing runs.
TEST(Worker, EveryCommandEndsWithDoneAndErrorsBecomePausedLines) {
    ActionTable actions;
    actions["review"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        c.log("scanning");
        // A cloud name reaches the window's log unable to act on a terminal or reorder text.
        c.log("Saved: \033]0;t\007a\xE2\x80\xAE.png");
    };
    actions["run"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext&) {
        throw LayoutError("Switch Your files to list view, then resume.");
    };
    actions["refresh"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext&) {
        throw std::runtime_error("No such file: \033[2Jx\xFF");
    };
    // Stopped is the one exception type here whose ending is Paused; the other two actions throw
    // errors that end as Failed.
    actions["test"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        if (c.stop.is_set()) throw Stopped("Paused before the next file.");
    };
    WorkerHarness worker(actions);

    worker.post("review");
    std::vector<UiEvent> seen = worker.until_done();
    // Escape and bell turn into one U+FFFD each, and the three bytes E2 80 AE, a single code
    // point, into one as well. The printable rest of the sequence, "]0;t", stays.
    EXPECT_EQ(texts(seen),
              (std::vector<std::string>{"log:scanning", "log:Saved: \uFFFD]0;t\uFFFDa\uFFFD.png",
                                        "done:null"}));
    EXPECT_EQ(ending_of(seen), Ending::Finished);
    worker.post("refresh");
    seen = worker.until_done();
    // The lone byte FF is not valid UTF-8 and is replaced too, so text from an exception gets the
    // same treatment as text logged by an action.
    EXPECT_EQ(texts(seen), (std::vector<std::string>{"log:Paused: No such file: \uFFFD[2Jx\uFFFD",
                                                     "done:null"}));
    EXPECT_EQ(ending_of(seen), Ending::Failed);
    worker.post("run");
    seen = worker.until_done();
    EXPECT_EQ(texts(seen),
              (std::vector<std::string>{"log:Paused: Switch Your files to list view, then resume.",
                                        "done:null"}));
    // The line starts with "Paused:" although the ending is Failed. The wording and the ending are
    // separate, and the ending is what tells a pause from an error.
    EXPECT_EQ(ending_of(seen), Ending::Failed);
    // Set before the command is posted and still expected to be set when the action looks, so the
    // worker must not clear the flag as it picks up a command.
    worker.stop.set();
    worker.post("test");
    seen = worker.until_done();
    EXPECT_EQ(texts(seen),
              (std::vector<std::string>{"log:Paused: Paused before the next file.", "done:null"}));
    EXPECT_EQ(ending_of(seen), Ending::Paused);
    // No action has this name. The command must still be answered with a line and a done, or a
    // window waiting for it would stay busy.
    worker.post("retry");
    seen = worker.until_done();
    EXPECT_EQ(texts(seen), (std::vector<std::string>{
                               "log:Paused: The \"retry\" command is not one this program knows.",
                               "done:null"}));
    EXPECT_EQ(ending_of(seen), Ending::Failed);
}

TEST(Worker, AFailureWithTheFilesPageClosedReportsTheBrowserAsClosed) {
    // A plain bool is enough: after the worker starts, only the actions and the hook touch it, and
    // they run on the worker's thread.
    bool page_open = true;
    ActionTable actions;
    actions["open"] = [&](const WorkerCommand&, WorkerSession& s, const WorkerContext&) {
        s.files_page_open = [&] { return page_open; };
    };
    actions["review"] = [&](const WorkerCommand&, WorkerSession&, const WorkerContext&) {
        // The page goes away before the throw, so the hook left by "open" answers false when the
        // worker asks it about the failure.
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
    // Atomic because the worker's thread writes these while the test's thread reads them.
    std::atomic<int> idle_waits{0};
    std::atomic<bool> closed{false}, stopped{false};
    ActionTable actions;
    actions["open"] = [&](const WorkerCommand&, WorkerSession& s, const WorkerContext&) {
        s.files_page_open = [] { return true; };
        s.idle_wait = [&] {
            // Throws on each call, so a count of two shows that the first error did not end the
            // idling.
            ++idle_waits;
            throw std::runtime_error("ignored while idle");
        };
        s.close_browser = [&] { closed = true; };
        s.stop_driver = [&] { stopped = true; };
    };
    {
        // The inner scope makes the harness send quit and join before the two flags are checked;
        // checked inside it, they could still be false.
        WorkerHarness worker(actions);
        worker.post("open");
        worker.until_done();
        // Polls with a deadline, so a worker that does not idle fails the assertion below instead
        // of blocking the test.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (idle_waits < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(idle_waits, 2) << "the idle worker never waited on the files page";
        worker.post("review");  // still answered after idle errors
        // "review" has no action in this table, so the answer is a failure; what counts is that a
        // done arrives.
        EXPECT_TRUE(std::holds_alternative<DoneEvent>(worker.until_done().back()));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(stopped);
}

TEST(Worker, AStartFailureIsLoggedAndEndsTheWorkerWithDone) {
    std::atomic<bool> stopped{false};
    WorkerHarness worker({}, [&](WorkerSession& s) {
        // The hook is installed before the throw, as when a driver was started and a later step
        // failed. The worker must still call it.
        s.stop_driver = [&] { stopped = true; };
        throw std::runtime_error("the driver is missing");
    });
    EXPECT_EQ(
        texts(worker.until_done()),
        (std::vector<std::string>{"log:Could not start: the driver is missing", "done:null"}));
    // No quit was posted: the worker has to return by itself after a failed start, or this join
    // would not come back. Joining first also settles the value of the flag checked next.
    worker.thread.join();
    EXPECT_TRUE(stopped);
}

// The same worker tells failures in the main window's words or in the single-phase
// window's: a pause alone, anything else "Could not finish", and a closed files page said
// in a line of its own after ("opened", false).
TEST(Worker, EachWindowHearsAFailedCommandInItsOwnWords) {
    const FailureWording main_window{};
    const FailureWording downloader = downloader_setup().wording;
    // The wording is held by reference, so the two FailureWording objects above must outlive the
    // table.
    struct Case {
        const char* name;
        const FailureWording& wording;
        std::function<void()> fail;
        bool page_closed;
        std::vector<std::string> expected;
    };
    const auto stopped = [] { throw Stopped("Paused. Download / Resume continues the queue."); };
    const auto layout = [] { throw LayoutError("Switch Your files to list view."); };
    const auto gone = [] { throw std::runtime_error("Target page has been closed."); };
    const Case cases[] = {
        {"main: a pause",
         main_window,
         stopped,
         false,
         {"log:Paused: Paused. Download / Resume continues the queue.", "done:null"}},
        {"main: a layout problem",
         main_window,
         layout,
         false,
         {"log:Paused: Switch Your files to list view.", "done:null"}},
        {"main: the page was closed",
         main_window,
         gone,
         true,
         {"log:Paused: Target page has been closed.", "opened:false", "done:null"}},
        {"downloader: a pause",
         downloader,
         stopped,
         false,
         {"log:Paused. Download / Resume continues the queue.", "done:null"}},
        {"downloader: a layout problem",
         downloader,
         layout,
         false,
         {"log:Could not finish: Switch Your files to list view.", "done:null"}},
        {"downloader: the page was closed",
         downloader,
         gone,
         true,
         {"log:Could not finish: Target page has been closed.", "opened:false",
          "log:The browser was closed. Reopen Adobe to continue.", "done:null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionTable actions;
        // Captures by reference are fine here, since the harness is destroyed at the end of the
        // loop body, before its case goes away.
        actions["open"] = [&c](const WorkerCommand&, WorkerSession& s, const WorkerContext&) {
            s.files_page_open = [&c] { return !c.page_closed; };
        };
        actions["test"] = [&c](const WorkerCommand&, WorkerSession&, const WorkerContext&) {
            c.fail();
        };
        WorkerHarness worker(actions, {}, c.wording);
        worker.post("open");
        // In the cases with a closed page the hook already answers false here, yet a command that
        // succeeds posts nothing but done. The closed page is reported only along with a failure.
        EXPECT_EQ(texts(worker.until_done()), (std::vector<std::string>{"done:null"}));
        worker.post("test");
        EXPECT_EQ(texts(worker.until_done()), c.expected);
    }
}

}  // namespace
}  // namespace kestrabel
