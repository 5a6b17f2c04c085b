// The single-phase window's commands against the simulated cloud: "open" on the files page,
// "scan" of the folder the browser shows, with or without its subfolders, then "test" and
// "download" into one destination.
#include "workflow/downloader_actions.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "automation/inventory.h"
#include "common/paths.h"
#include "store/storage.h"
#include "support/workflow_worker.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Four files at the top, three in a folder below: a test of five reaches into both levels
// when subfolders are included.
const Json TREE = {
    {"session", {{"signed_in", true}, {"view", "list"}}},
    {"items",
     {{{"name", "a.png"}},
      {{"name", "b.pdf"}},
      {{"name", "c.psd"}},
      {{"name", "d.svg"}},
      {{"name", "Below"},
       {"items", {{{"name", "e.png"}}, {{"name", "f.jpg"}}, {{"name", "g.pdf"}}}}}}}};

// Every test gets its own simulated cloud and a worker connected to it. Tests talk to the worker
// only through its command and event queues and then inspect the destination on disk.
class DownloaderActions : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here returns before anything is created. TearDown still runs afterwards, and
        // resetting the empty worker_ does nothing.
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<testing::Simulator>(TREE, "downloader");
        DownloaderOptions options;
        options.headless = true;
        // Answers for any channel, so the first one asked for is taken as installed. That is why
        // the log speaks of Edge although Chromium is what runs.
        options.resolve = [](const std::string&) { return fs::path(testing::CHROMIUM); };
        worker_ = std::make_unique<testing::WorkflowWorker>(*sim_, downloader_setup(options));
    }
    void TearDown() override {
        // Ends the worker before the fixture's members are destroyed. The temporary folders are
        // declared after worker_, so without this they would go first, while the worker still
        // existed.
        worker_.reset();
        if (HasFailure()) {
            for (const auto& line : lines_)
                std::cerr << "log: " << line << "\n";
        }
    }
    // Posts as the window does and returns the events before "done".
    std::vector<std::string> post(const std::string& command, const fs::path& destination,
                                  bool include_subfolders = true) {
        // The one destination takes the place of the regular folder; the express folder stays
        // empty, and neither a plan nor criteria are sent.
        worker_->commands.put({command, destination, {}, nullptr, nullptr, include_subfolders});
        std::vector<std::string> seen;
        // The 300 s apply to each wait for an event, not to the whole command, so a long download
        // passes as long as it keeps reporting.
        while (auto event = worker_->events.get(300s)) {
            if (std::holds_alternative<DoneEvent>(*event)) return seen;
            seen.push_back(testing::event_text(*event));
            lines_.push_back(seen.back());
        }
        ADD_FAILURE() << "no done within 300 s";
        return seen;
    }
    static std::set<std::string> queued_names(const fs::path& destination) {
        // Each destination has its own queue file, so this shows the latest scan into that folder.
        // The names in TREE are all different, so the size of the set is the number of files.
        const Json queue = read_inventory(destination / STATE_FOLDER / QUEUE_FILE);
        std::set<std::string> names;
        for (const auto& item : queue["files"])
            names.insert(item["name"].get<std::string>());
        return names;
    }
    // The files installed in the destination, outside the program's own folder.
    static std::set<std::string> files_on_disk(const fs::path& destination) {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(destination)) {
            // The match is on text, so anything whose path contains "/.adobe-backup" is left out.
            // Only file names are kept, which lets files from Below be compared directly with the
            // queue.
            if (entry.is_regular_file() &&
                path_text(entry.path()).find("/.adobe-backup") == std::string::npos) {
                names.insert(path_text(entry.path().filename()));
            }
        }
        return names;
    }
    // The queued files the manifest records as complete.
    static std::set<std::string> recorded(const fs::path& destination) {
        const Json queue = read_inventory(destination / STATE_FOLDER / QUEUE_FILE);
        const std::string snapshot = queue["snapshot"];
        // Completion is looked up by snapshot and file id together. The store is closed before
        // returning, so this helper holds nothing open when the next command is posted.
        BackupStore store(destination);
        std::set<std::string> names;
        for (const auto& item : queue["files"]) {
            if (store.completed(snapshot, item["id"].get<std::string>()))
                names.insert(item["name"].get<std::string>());
        }
        store.close();
        return names;
    }

    std::unique_ptr<testing::Simulator> sim_;
    std::unique_ptr<testing::WorkflowWorker> worker_;
    std::vector<std::string> lines_;
    // Two destinations, so that the scan without subfolders and the full scan do not share a
    // queue.
    TempFolder shallow_{"shallow"};
    TempFolder deep_{"deep"};
};

#ifndef _WIN32
// Only the first choice is missing here: the resolver throws for "msedge" and answers for every
// other channel. The fallback must succeed and the log must name the browser that was really
// opened.
TEST_F(DownloaderActions, WithoutEdgeChromeOrChromiumOpensAndIsNamed) {
    DownloaderOptions options;
    options.headless = true;
    options.resolve = [](const std::string& channel) {
        if (channel == "msedge") throw std::runtime_error("Microsoft Edge is not installed.");
        return fs::path(testing::CHROMIUM);
    };
    // Stops the first worker before the second is built; assigning directly would construct the
    // new one while the old one still used the same simulator.
    worker_.reset();
    worker_ = std::make_unique<testing::WorkflowWorker>(*sim_, downloader_setup(options));
    const std::vector<std::string> opened = post("open", deep_.path);
    ASSERT_FALSE(opened.empty());
    EXPECT_NE(std::find(opened.begin(), opened.end(),
                        "log:Opened Chromium without a window in a separate backup session."),
              opened.end());
    EXPECT_EQ(opened.back(),
              "log:Sign into Adobe in that browser. Then choose Scan current folder here.");
    EXPECT_NE(std::find(opened.begin(), opened.end(), "opened:true"), opened.end());
    post("scan", shallow_.path, false);
    EXPECT_EQ(queued_names(shallow_.path).size(), 4u) << "the page it opened is usable";
}
#endif

// The steps build on each other: open provides the page, the scans write the queues, and both test
// and download work from the queue in deep_.
TEST_F(DownloaderActions, ScansTheShownFolderThenTestsFiveAndDownloadsTheRest) {
    const std::vector<std::string> opened = post("open", deep_.path);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "log:Sign into Adobe in Edge. Then choose Scan current folder here.");
    EXPECT_NE(std::find(opened.begin(), opened.end(), "opened:true"), opened.end());

    post("scan", shallow_.path, false);
    EXPECT_EQ(queued_names(shallow_.path),
              (std::set<std::string>{"a.png", "b.pdf", "c.psd", "d.svg"}))
        << "without subfolders only the shown folder is listed";
    post("scan", deep_.path, true);
    const std::set<std::string> everything = {"a.png", "b.pdf", "c.psd", "d.svg",
                                              "e.png", "f.jpg", "g.pdf"};
    ASSERT_EQ(queued_names(deep_.path), everything);

    post("test", deep_.path);
    const std::set<std::string> tested = recorded(deep_.path);
    // The top level has only four files, so the fifth has to come from Below.
    EXPECT_EQ(tested.size(), 5u) << "a test fetches five files";
    EXPECT_EQ(files_on_disk(deep_.path), tested);

    // Five of the seven files are already recorded, which leaves two to fetch. Manifest and disk
    // must then both show all seven.
    post("download", deep_.path);
    EXPECT_EQ(recorded(deep_.path), everything);
    EXPECT_EQ(files_on_disk(deep_.path), everything);
    // rfind with position 0 matches only at the start of the line. lines_ holds the events of
    // every command posted so far, so a file given up in any step is noticed.
    for (const auto& line : lines_)
        EXPECT_EQ(line.rfind("log:Could not finish", 0), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrabel
