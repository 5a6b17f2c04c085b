// The worker's browser session through the same action table the window uses: "open"
// launches a browser on the "Your files" page, a second "open" replaces it, and quitting
// closes the browser and removes its profile.
#include "workflow/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/paths.h"
#include "support/workflow_worker.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves both as the check for skipping and as the path the resolver returns once browsers may
// start.
const char* const CHROMIUM = "/usr/bin/chromium";

// Like the window, the tests only post commands and read events. What the session itself holds is
// copied out by a probe action, since the session belongs to the worker's thread.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st;
        if (::stat(CHROMIUM, &st) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<testing::Simulator>(
            Json{{"session", {{"signed_in", true}, {"view", "list"}}},
                 {"items", {{{"name", "a.png"}}}}},
            "session");
        ActionTable probes;
        // A probe the tests post to read the session from the worker thread that owns it.
        probes["probe"] = [this](const WorkerCommand&, WorkerSession& session,
                                 const WorkerContext&) {
            // A missing browser or page is recorded as an empty value, so each probe adds one
            // entry to both lists. The test reads them only after post() has seen the probe's
            // DoneEvent, when the worker has finished writing.
            BrowserSession& held = browser_session(session);
            profiles_.push_back(held.browser ? held.browser->profile_folder() : fs::path());
            urls_.push_back(held.files_page ? held.files_page->page.url() : "");
        };
        probes["close-tab"] = [](const WorkerCommand&, WorkerSession& session,
                                 const WorkerContext&) {
            browser_session(session).files_page->page.close();
        };
        // Stands for any command that fails midway. The worker reports the exception's text after
        // "Paused: " and goes on taking commands.
        probes["fail"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext&) {
            throw std::runtime_error("the page is gone");
        };
        worker_ = std::make_unique<testing::WorkflowWorker>(*sim_, std::move(probes));
    }
    void TearDown() override { worker_.reset(); }
    // Lets a test end the session while the fixture is still alive, to check what is left on disk
    // afterwards.
    void quit() { worker_->quit(); }
    // Returns every event before the DoneEvent as text with its kind in front, such as "log:..."
    // or "opened:true", so tests can check the order of log lines and state changes together. A
    // wait of 60 s without an event fails the test.
    std::vector<std::string> post(const std::string& command) {
        worker_->commands.put({command, {}, {}, nullptr, nullptr});
        std::vector<std::string> seen;
        while (auto event = worker_->events.get(60s)) {
            if (std::holds_alternative<DoneEvent>(*event)) return seen;
            seen.push_back(testing::event_text(*event));
        }
        ADD_FAILURE() << "no done within 60 s";
        return seen;
    }

    std::unique_ptr<testing::Simulator> sim_;
    std::unique_ptr<testing::WorkflowWorker> worker_;
    std::vector<fs::path> profiles_;
    std::vector<std::string> urls_;
    // Atomic because the test changes it while a worker exists whose resolver reads it.
    std::atomic<bool> browsers_start_{false};
};

TEST_F(Session, OpenShowsYourFilesAndASecondOpenReplacesTheBrowser) {
    const std::vector<std::string> opened = {
        "log:Testing: browser addresses are redirected (KESTRABEL_BROWSER_ARGS or "
        "KESTRABEL_BROWSER is set).",
        "log:Opened Chromium without a window in a separate backup session.", "opened:true",
        "log:Sign into Adobe and open Your files. Set date/type criteria first, then click Scan "
        "& review folders/files."};
    // The whole list is compared, so an additional line or another order fails too. The second
    // open must give the same events as the first.
    EXPECT_EQ(post("open"), opened);
    post("probe");
    EXPECT_EQ(post("open"), opened);
    post("probe");
    ASSERT_EQ(profiles_.size(), 2u);
    // Different folders show that the second open started a new browser. The first profile must be
    // gone by then, not only after quitting.
    EXPECT_NE(profiles_[0], profiles_[1]);
    EXPECT_FALSE(fs::exists(profiles_[0])) << "the replaced browser's profile stayed";
    EXPECT_TRUE(fs::exists(profiles_[1]));
    EXPECT_EQ(urls_[1], "https://assets.adobe.com/files/cloud-documents");
    quit();
    EXPECT_FALSE(fs::exists(profiles_[1])) << "quitting left the profile behind";
}

TEST_F(Session, ACommandFailingAfterTheUserClosedTheBrowserReopensTheWayIn) {
    post("open");
    post("close-tab");
    // The "opened:false" after the pause tells the window that no browser is open any more, so
    // that the user can open one again.
    EXPECT_EQ(post("fail"),
              (std::vector<std::string>{"log:Paused: the page is gone", "opened:false"}));
    // Index 2 follows the two log lines of a successful open, as in the list of the test above.
    EXPECT_EQ(post("open")[2], "opened:true");
}

// An "open" whose browser does not start says why in one "Paused:" line and never reports the
// browser as opened, so the open button stays usable; the next open, with a browser that
// starts, opens the session.
TEST_F(Session, AnOpenThatFailsSaysWhyAndTheNextOpenWorks) {
    // Ends the worker made in SetUp before another is built on the same simulator; assignment
    // alone would construct the new one while the old still ran.
    worker_.reset();
    SessionOptions options = testing::WorkflowWorker::options();
    // The flag is read at each call, so one worker can fail its first open and succeed at the next
    // without being rebuilt.
    options.resolve = [this](const std::string& channel) {
        return browsers_start_ ? fs::path(CHROMIUM) : fs::path("/nonexistent") / channel;
    };
    worker_ = std::make_unique<testing::WorkflowWorker>(*sim_, workflow_setup(options));
    const auto failed = post("open");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(std::count(failed.begin(), failed.end(), "opened:true"), 0);
    // One message carries the reasons for both browsers, each on its own line, so the check covers
    // the start of the text and then looks for the second name.
    EXPECT_EQ(failed.back().rfind("log:Paused: Could not open Google Chrome or Microsoft Edge. "
                                  "Install a supported browser, or check its installation. "
                                  "Safari and Firefox cannot run this downloader.\nGoogle Chrome: ",
                                  0),
              0u)
        << failed.back();
    EXPECT_NE(failed.back().find("\nMicrosoft Edge: "), std::string::npos);
    browsers_start_ = true;
    const auto opened = post("open");
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "opened:true"), 1);
}

}  // namespace
}  // namespace kestrabel
