// "review" and "refresh" through the workflow's own action table against the simulated
// cloud: which inventory a review returns, when it scans, and what a paused scan leaves.
#include <gtest/gtest.h>

#include <iostream>

#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "support/workflow_worker.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// post() uses these criteria by default. With several types in the list the scan's category comes
// out as "All types", which the category test below checks.
const Json ALL_TYPES_CRITERIA = {{"months", 0},
                                 {"types", Json::array({"png", "pdf", "express"})},
                                 {"include_uncertain", true},
                                 {"express_formats", Json::array({"png"})}};
// Only the type list differs from the criteria above. A list of exactly "express" turns the
// category into "Adobe Express", so an inventory saved under one set cannot serve a review under
// the other.
const Json EXPRESS_CRITERIA = {{"months", 0},
                               {"types", Json::array({"express"})},
                               {"include_uncertain", true},
                               {"express_formats", Json::array({"png"})}};

// Two folders below the top, so a scan has several folders to list.
Json account() {
    // The poster has export formats and no size. An Express scan lists it under "unsupported", not
    // "files", so the whole account gives three files: top.png, brief.pdf and old.png.
    Json poster = {{"name", "Poster"},
                   {"id", "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000b1"},
                   {"express", {{"formats", {"PNG"}}}}};
    Json clients = {{"name", "Clients"},
                    {"items", {{{"name", "brief.pdf"}, {"size", 2000}}, poster}}};
    // The extra pair of braces makes "items" a list holding one object. Without it the initializer
    // would become the object itself.
    Json archive = {{"name", "Archive"}, {"items", {{{"name", "old.png"}, {"size", 2000}}}}};
    return {{"session", {{"signed_in", true}, {"view", "list"}}},
            {"items", {{{"name", "top.png"}, {"size", 2000}}, clients, archive}}};
}

// Each test gets its own simulated account, worker and two empty destination folders. Tests drive
// the worker through post() and then look at the returned lines, at inventory_ and at the files
// under the regular folder.
class Review : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from here with sim_ and worker_ still null. TearDown runs all the same,
        // and resetting a null pointer does nothing.
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<testing::Simulator>(account(), "review");
        ActionTable probes;
        // Runs as an action of the worker, which owns the session. Afterwards a command that needs
        // the files page fails, which is how the tests show that a command did without it.
        probes["close-tab"] = [](const WorkerCommand&, WorkerSession& session,
                                 const WorkerContext&) {
            browser_session(session).files_page->page.close();
        };
        worker_ = std::make_unique<testing::WorkflowWorker>(*sim_, std::move(probes));
        post("open");
    }
    void TearDown() override {
        // The worker has to end before the members are destroyed: the temporary folders are
        // declared last and so go first, and would otherwise vanish under a worker that still
        // exists.
        worker_.reset();
        if (HasFailure()) {
            for (const auto& line : lines_)
                std::cerr << "log: " << line << "\n";
        }
    }
    // Sends one command and blocks until its DoneEvent, returning only the log lines of that
    // command. lines_ keeps those of the whole test for the printout after a failure.
    std::vector<std::string> post(const std::string& command,
                                  const Json& criteria = ALL_TYPES_CRITERIA) {
        // A test may have set the stop flag from on_line_. Left set, it would carry over into the
        // next command.
        worker_->stop.clear();
        worker_->commands.put({command, regular_.path, express_.path, nullptr, criteria});
        std::vector<std::string> seen;
        // Cleared first, so that a command delivering no inventory leaves null here and not the
        // result of the command before. Tests that compare the two must copy inventory_ before
        // they post again.
        inventory_ = nullptr;
        // The 300 s apply to each event, not to the whole command. Running out of time ends the
        // loop as well and returns the lines seen so far, so the callers' checks on lines and
        // inventory have to notice it.
        while (auto event = worker_->events.get(300s)) {
            if (std::holds_alternative<DoneEvent>(*event)) break;
            if (auto* ready = std::get_if<InventoryEvent>(&*event)) inventory_ = ready->inventory;
            const std::string* line = testing::log_text(*event);
            if (!line) continue;
            seen.push_back(*line);
            lines_.push_back(seen.back());
            // Called on the test's thread while the command may still be running, which lets a
            // test set the stop flag in the middle of a scan.
            if (on_line_) on_line_(seen.back());
        }
        return seen;
    }
    static bool starts_with_any(const std::vector<std::string>& lines, const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
    fs::path queue_file() const { return regular_.path / STATE_FOLDER / QUEUE_FILE; }

    std::unique_ptr<testing::Simulator> sim_;
    std::unique_ptr<testing::WorkflowWorker> worker_;
    Json inventory_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> on_line_;
    TempFolder regular_{"regular"};
    TempFolder express_{"express"};
};

TEST_F(Review, ASavedAllTypesInventoryIsReturnedWithoutTouchingTheBrowser) {
    const auto first = post("review");
    // The first review has to scan, or the missing "Scanning" line of the second would prove
    // nothing.
    ASSERT_TRUE(starts_with_any(first, "Scanning all types in Your files and subfolders."));
    ASSERT_TRUE(inventory_.is_object());
    const Json saved = inventory_;
    // With the files page gone, any use of the browser would fail the review.
    post("close-tab");
    const auto again = post("review");
    EXPECT_FALSE(starts_with_any(again, "Scanning")) << again.front();
    EXPECT_FALSE(starts_with_any(again, "Paused"));
    EXPECT_EQ(inventory_, saved);
    EXPECT_EQ(again.back(),
              "Inventory ready. Your criteria are applied. Select folders and files, then Apply "
              "selection.");
}

// The two texts are damaged in different ways: the first breaks off and is not JSON at all, the
// second parses but has the number 5 where a list of folder names belongs. Both must be refused by
// a review and replaced by a rescan.
TEST_F(Review, ADamagedSavedInventoryIsNamedAndARescanSetsItAside) {
    const std::pair<std::string_view, const char*> damaged[] = {
        {QUEUE_FILE, R"({"version": 1, "files": [)"},
        {CHECKPOINT_FILE, R"({"scan_state": {"finished": false, "pending": [{"folders": 5}]}})"},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(std::string(name));
        const fs::path state = regular_.path / STATE_FOLDER;
        // Each round starts with an empty state folder. Otherwise the file set aside in the first
        // round would still be there in the second and the count of one below would fail.
        fs::remove_all(state);
        fs::create_directories(state);
        write_text_file(state / name, text);
        const auto refused = post("review");
        const auto said = std::find_if(refused.begin(), refused.end(), [&](const std::string& l) {
            return l.find(path_text(state / name)) != std::string::npos;
        });
        // Has to be an ASSERT: the next line dereferences the iterator.
        ASSERT_NE(said, refused.end()) << refused.back();
        EXPECT_NE(said->find("Use “Rescan Your files using chosen types”"), std::string::npos);
        EXPECT_FALSE(starts_with_any(refused, "Scanning")) << "a damaged file was scanned over";
        EXPECT_FALSE(inventory_.is_object());
        // Refusing must not alter the file. The damaged bytes stay where they were until the user
        // asks for a rescan.
        EXPECT_EQ(read_text_file(state / name), text);

        const auto rescanned = post("refresh");
        ASSERT_TRUE(inventory_.is_object()) << rescanned.back();
        EXPECT_EQ(inventory_["files"].size(), 3u);
        // The damaged bytes are kept beside, under a name of their own.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(state)) {
            if (entry.path().filename().string().find("-damaged-") != std::string::npos)
                aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text_file(aside[0]), text);
        EXPECT_TRUE(starts_with_any(rescanned, "The saved "));
    }
}

// The checkpoint belongs to a scan: a damaged one does not keep a review from the saved
// inventory, and is met again only by a review that scans.
TEST_F(Review, ADamagedCheckpointDoesNotBlockAReviewOfTheSavedInventory) {
    post("review");
    ASSERT_TRUE(inventory_.is_object());
    const Json saved = inventory_;
    const fs::path checkpoint = regular_.path / STATE_FOLDER / CHECKPOINT_FILE;
    const std::string damaged = R"({"scan_state": {"pending": [{"folders": 5}]}})";
    // Written after the first review, so that a good inventory and a damaged checkpoint lie side
    // by side.
    write_text_file(checkpoint, damaged);
    const auto again = post("review");
    EXPECT_FALSE(starts_with_any(again, "Paused")) << again.back();
    EXPECT_EQ(inventory_, saved);
    EXPECT_EQ(read_text_file(checkpoint), damaged);

    // The saved inventory is of all types, so Express criteria cannot use it and a scan is due.
    // That brings the checkpoint into play, and the review pauses, naming its path.
    const auto express = post("review", EXPRESS_CRITERIA);
    ASSERT_FALSE(express.empty());
    EXPECT_EQ(express.back().rfind("Paused: The saved scan checkpoint " + path_text(checkpoint), 0),
              0u)
        << express.back();
    EXPECT_FALSE(inventory_.is_object());
    EXPECT_EQ(read_text_file(checkpoint), damaged);
}

TEST_F(Review, CriteriaOfExactlyExpressForceAFreshScanOfTheOtherCategory) {
    post("review");
    ASSERT_TRUE(inventory_.is_object());
    const Json all_types = inventory_;
    // An unfinished checkpoint that a resumed scan would take up.
    Json checkpoint = all_types;
    // Made from the real inventory, so it is well formed and of the "All types" category, but
    // marked unfinished and emptied of files. Taking it up for an Express review would mix the
    // categories, so no "Resuming scan" may appear.
    checkpoint["scan_state"]["finished"] = false;
    checkpoint["files"] = Json::array();
    write_text_file(regular_.path / STATE_FOLDER / CHECKPOINT_FILE, dump_state(checkpoint));

    const auto express = post("review", EXPRESS_CRITERIA);
    ASSERT_TRUE(inventory_.is_object()) << express.back();
    EXPECT_FALSE(starts_with_any(express, "Resuming scan"));
    EXPECT_EQ(inventory_["scan_scope"]["category"], "Adobe Express");
    // A new snapshot shows that the inventory comes from a new scan and is not the saved one under
    // another label.
    EXPECT_NE(inventory_["snapshot"], all_types["snapshot"]);
    ASSERT_EQ(inventory_["unsupported"].size(), 1u);
    EXPECT_EQ(inventory_["unsupported"][0]["name"], "Poster");

    // And the reverse: all types again after an Express inventory.
    post("review");
    EXPECT_EQ(inventory_["scan_scope"]["category"], "All types");
    EXPECT_EQ(inventory_["files"].size(), all_types["files"].size());
}

// An Express-only review says so before it scans; the next one reuses that inventory, says so
// and scans nothing.
TEST_F(Review, AnExpressOnlyReviewSaysWhatItScansAndThenReusesItsInventory) {
    const auto first = post("review", EXPRESS_CRITERIA);
    ASSERT_FALSE(first.empty());
    // Compared with the first line, not just any line: the user must read what will be scanned
    // before the scan reports anything.
    EXPECT_EQ(first.front(),
              "Scanning Adobe Express projects only, including subfolders. No files are "
              "downloading yet.");
    ASSERT_TRUE(inventory_.is_object()) << first.back();
    const Json saved = inventory_;
    const auto again = post("review", EXPRESS_CRITERIA);
    EXPECT_FALSE(starts_with_any(again, "Scanning")) << again.front();
    EXPECT_FALSE(starts_with_any(again, "Folder scanned"));
    EXPECT_EQ(std::count(again.begin(), again.end(),
                         "Using the saved Adobe Express inventory; no new scan needed."),
              1);
    EXPECT_EQ(inventory_, saved);
}

// An inventory with failed folders warns before relying on it and still reaches the review.
TEST_F(Review, AnInventoryWithFailedFoldersWarnsAndIsStillDelivered) {
    const auto first = post("review");
    ASSERT_TRUE(inventory_.is_object()) << first.back();
    Json partial = inventory_;
    // The flag and the list of errors go together. The warning counts the entries, so the two
    // added here to a scan without errors give "2 folders failed".
    partial["scan_incomplete"] = true;
    for (const char* name : {"Lost", "Gone"}) {
        partial["scan_errors"].push_back({{"id", std::string("urn:aaid:sc:US:") + name},
                                          {"name", name},
                                          {"folders", Json::array({name})},
                                          {"url", nullptr},
                                          {"error", "Adobe has not shown file rows yet."}});
    }
    // Replaces the saved inventory on disk, so the next review reads the partial one without
    // scanning.
    write_text_file(queue_file(), dump_state(partial));
    const auto lines = post("review");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "PARTIAL INVENTORY: 2 folders failed. See .adobe-backup/scan-failures.csv "
                         "before relying on this backup."),
              1);
    // The inventory arrives with its flag and errors intact; the warning is an addition and strips
    // nothing.
    EXPECT_EQ(inventory_, partial);
    EXPECT_EQ(lines.back(),
              "Inventory ready. Your criteria are applied. Select folders and files, then Apply "
              "selection.");
}

// The order matters to the user: the report line comes second to last and the pause message last.
// The stop is set at the first "Folder scanned: " line, when other folders are still to be listed.
TEST_F(Review, APausedScanLeavesAPartialReportBeforeThePauseMessage) {
    on_line_ = [this](const std::string& line) {
        if (line.rfind("Folder scanned: ", 0) == 0) worker_->stop.set();
    };
    const auto lines = post("refresh");
    // The report is read at size() - 2, which would wrap around with fewer than two lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().rfind("Paused: ", 0), 0u) << lines.back();
    const std::string& report = lines[lines.size() - 2];
    const std::string prefix = "Partial inventory report saved: ";
    ASSERT_EQ(report.rfind(prefix, 0), 0u) << report;
    const fs::path folder = path_from_text(report.substr(prefix.size()));
    EXPECT_TRUE(fs::exists(folder / "summary.html"));
    EXPECT_TRUE(fs::exists(folder / "inventory.csv"));
    const Json checkpoint = read_json_file(regular_.path / STATE_FOLDER / CHECKPOINT_FILE);
    EXPECT_EQ(checkpoint["scan_state"]["finished"], false);
    // A paused scan leaves its progress in the checkpoint alone. A queue file here would make the
    // next review take a partial scan for a finished inventory.
    EXPECT_FALSE(fs::exists(queue_file()));
    EXPECT_EQ(read_json_file(folder / "summary.json")["incomplete"], true);

    // With the files page out of reach no scan runs, and the unfinished checkpoint gets no
    // second report.
    fs::remove_all(folder);
    // The checkpoint is still unfinished, so the next review has to scan and pauses for want of a
    // page. The report folder was removed first so that one written there again would show.
    post("close-tab");
    const auto unreachable = post("review");
    EXPECT_EQ(unreachable.back().rfind("Paused: ", 0), 0u) << unreachable.back();
    EXPECT_FALSE(starts_with_any(unreachable, prefix));
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace kestrabel
