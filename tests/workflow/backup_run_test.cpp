// Whole backups through the workflow's own commands, as the window and the command line post
// them: open, review, then test, run and retry, against the simulated cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "content.h"
#include "selection/selection.h"
#include "store/storage.h"
#include "support/workflow_worker.h"
#include "temp_folder.h"
#include "tree.h"
#include "workflow/session.h"
#include "workflow/workflow.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// post() sends these same criteria with each command, so the tests differ only in their tree,
// their plan and the commands they post.
const Json CRITERIA = {
    {"months", 0},
    {"types", Json::array({"psd", "ai", "jpg", "png", "pdf", "svg", "tiff", "gif", "webp", "video",
                           "audio", "office", "archive", "express", "other"})},
    {"include_uncertain", true},
    {"express_formats", Json::array({"psd", "png", "mp4", "pptx"})}};

Json read_tree(const fs::path& path) {
    return parse_json(read_text_file(path));
}

// One simulated account, one worker and the two destination folders. A test calls start() with its
// tree, then posts its commands one after the other; "review" brings the inventory that plan()
// selects from, so plan() has to come after it.
class Backup : public ::testing::Test {
protected:
    void start(const Json& tree) {
        // GTEST_SKIP returns from start() only. Each test therefore asks IsSkipped() itself, or it
        // would go on to post to a worker that was never made.
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<testing::Simulator>(tree, "backup");
        // After the simulator, since the worker takes the browser's arguments from it when it is
        // made.
        worker_ = std::make_unique<testing::WorkflowWorker>(*sim_);
    }
    void TearDown() override {
        // The worker is joined before the members go. They are destroyed in reverse order of
        // declaration, so without this the two folders would be removed while the worker might
        // still write into them.
        worker_.reset();
        if (HasFailure()) {
            for (const auto& line : lines_)
                std::cerr << "log: " << line << "\n";
        }
    }
    // Posts a command and collects its log lines until "done"; returns them.
    std::vector<std::string> post(const std::string& command, const Json& plan = nullptr) {
        // A stop set during the command before would still stand and pause this one too. Cleared
        // before the command is put, so that the worker cannot start on it with the old flag.
        worker_->stop.clear();
        worker_->commands.put({command, regular_.path, express_.path, plan, CRITERIA});
        std::vector<std::string> seen;
        // The 600 seconds count anew for each event. If they run out, the loop ends and the lines
        // so far are returned, so the test fails on the line it misses instead of hanging.
        while (auto event = worker_->events.get(600s)) {
            // Reading up to this event keeps the lines of one command out of the result of the
            // next.
            if (std::holds_alternative<DoneEvent>(*event)) break;
            if (auto* ready = std::get_if<InventoryEvent>(&*event)) inventory_ = ready->inventory;
            if (auto* report = std::get_if<ProgressEvent>(&*event))
                progress_.push_back(report->progress);
            if (const std::string* line = testing::log_text(*event)) {
                seen.push_back(*line);
                lines_.push_back(seen.back());
                // Called on the test's thread while the worker runs on. A stop set from here takes
                // effect when the worker next looks at the flag, not at the very line that set it
                // off.
                if (on_line_) on_line_(seen.back());
            }
        }
        return seen;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Counts lines that begin with the prefix; rfind from position 0 can match only there, so the
    // same words further inside a line do not count.
    static int starting(const std::vector<std::string>& lines, const std::string& prefix) {
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }
    // What a user gets by applying the selection without changing it. Tests that post several
    // commands keep the result and pass the same one each time, since the finished marker is
    // stored under the selection's id.
    Json plan() const { return create_selection(inventory_, defaults(inventory_)); }

    std::unique_ptr<testing::Simulator> sim_;
    std::unique_ptr<testing::WorkflowWorker> worker_;
    Json inventory_;
    std::vector<std::string> lines_;
    std::vector<Progress> progress_;
    std::function<void(const std::string&)> on_line_;
    TempFolder regular_{"regular"};
    TempFolder express_{"express"};
};

// Each argument goes to the shell in single quotes, so spaces survive, but an argument must not
// contain a single quote itself. system() gives a wait status, not the exit code: on Linux an exit
// with 1 comes back as 256, which WEXITSTATUS turns into 1. A program ended by a signal gives -1,
// which no exit code can equal.
int run_program(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& arg : args)
        command += "'" + arg + "' ";
    const int status = std::system((command + ">/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string digest_of(const std::string& bytes) {
    return sha256_hex(bytes);
}

TEST_F(Backup, TheDemoAccountIsBackedUpWholeAndASecondRunFetchesNothing) {
    // The test program's main sets this variable unless it is set already, so the tree is found
    // from whatever folder the tests are started in.
    const Json tree = read_tree(path_from_text(env_text("KESTRABEL_SOURCE_DIR").value_or(".")) /
                                "tools/cloudsim/trees/demo.json");
    start(tree);
    if (IsSkipped()) return;
    EXPECT_TRUE(has(post("open"),
                    "Sign into Adobe and open Your files. Set date/type criteria "
                    "first, then click Scan & review folders/files."));
    // The sign-in comes between the two commands, where a user would do it in the browser. The
    // trees from small_tree start signed in and skip this step.
    sim_->control({{"sign_in", true}});
    const auto review = post("review");
    ASSERT_TRUE(has(review,
                    "Inventory ready. Your criteria are applied. Select folders and "
                    "files, then Apply selection."));
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back().phase, "scan");
    EXPECT_EQ(progress_.back().folders_pending, 0);
    // Items the backup cannot download as files are counted too, since the scan has to look at
    // them to report them.
    EXPECT_EQ(progress_.back().items,
              long(inventory_["files"].size() + inventory_["unsupported"].size()));
    // Drops the scan's reports, so the loop over progress_ below meets only those of the two
    // phases.
    progress_.clear();
    const Json selection = plan();
    const auto run = post("run", selection);
    ASSERT_TRUE(has(run,
                    "Both phases finished. Review each folder’s .adobe-backup reports; some "
                    "files may not have exported."));
    EXPECT_EQ(starting(run, "FAILED"), 0);

    // Both phases report as "Phase N of 2", each to its end, with the time left once the pace
    // of a few files is known.
    std::map<int, Progress> last;
    bool told_time_left = false;
    for (const Progress& progress : progress_) {
        EXPECT_EQ(progress.phase, progress.phase_number == 1 ? "download" : "export");
        EXPECT_EQ(progress.phase_count, 2);
        // Each report overwrites the one before it of the same phase, so what is left is how each
        // phase ended.
        last[progress.phase_number] = progress;
        told_time_left = told_time_left || progress.seconds_left.has_value();
    }
    // Has to stop the test here: last[1] and last[2] would quietly add an empty entry for a phase
    // that never reported.
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].total, long(selection["queue"]["files"].size()));
    EXPECT_EQ(last[1].done, last[1].total);
    EXPECT_EQ(last[2].total, 5);
    EXPECT_EQ(last[2].done, 5);
    EXPECT_GT(last[2].bytes, 0);
    EXPECT_TRUE(told_time_left);

    // Every regular file on disk holds exactly the bytes the account holds.
    const cloudsim::Tree model = cloudsim::load_tree(tree);
    BackupStore store(regular_.path);
    const std::string snapshot = selection["queue"]["snapshot"];
    int checked = 0;
    // From the account to the disk: each file of the inventory must have a record that the store
    // accepts. The walk over the folder further down goes the other way, from the disk to the
    // account.
    for (const auto& item : inventory_["files"]) {
        const cloudsim::Entry* entry = model.find(item["id"]);
        ASSERT_NE(entry, nullptr);
        SCOPED_TRACE(entry->name);
        EXPECT_TRUE(store.completed(snapshot, entry->id));
        ++checked;
    }
    // Lets go of the folder before the command line program opens it to verify.
    store.close();
    EXPECT_EQ(checked, int(inventory_["files"].size()));
    for (const auto& entry : fs::recursive_directory_iterator(regular_.path)) {
        // The program's own state and reports lie in the same folder but are not part of the
        // account.
        if (!entry.is_regular_file() ||
            entry.path().string().find("/.adobe-backup/") != std::string::npos ||
            entry.path().string().find("/Inventory Reports/") != std::string::npos) {
            continue;
        }
        bool known = false;
        // Several entries may share a name in different folders, so the search goes on until one
        // of them has the same bytes. A file whose name is not in the account at all leaves known
        // false and fails.
        for (const auto& [id, e] : model.entries) {
            if (e.name == entry.path().filename().string()) {
                known = digest(entry.path()) ==
                        digest_of(cloudsim::make_content(e.content, e.id, e.size));
                if (known) break;
            }
        }
        EXPECT_TRUE(known) << entry.path() << " does not hold the account's bytes";
    }
    EXPECT_EQ(run_program({KESTRABEL_CLI, "verify", path_text(regular_.path)}), 0);
    EXPECT_EQ(run_program({KESTRABEL_CLI, "verify", path_text(express_.path)}), 0);

    // The same selection again, so its marker is found and the regular files are passed over. The
    // Express phase still runs, but has nothing left to export and reports 0 saved.
    const auto again = post("run", selection);
    EXPECT_TRUE(
        has(again, "Regular-file phase already finished; continuing directly with Express."));
    EXPECT_EQ(starting(again, "Exporting "), 0);
    EXPECT_EQ(starting(again, "[1/"), 0);
    EXPECT_EQ(starting(again, "Batch finished: 0 exports saved, 0 failed, "), 1);
}

// Two files that can be downloaded and a board that cannot, which is the "1 other items" of the
// unsupported report. Only with_project gives the Express phase something to do. The session may
// carry further settings for the simulator, but its signed_in and view are set here whatever the
// caller passed.
Json small_tree(bool with_project, Json session = Json::object()) {
    Json items = {{{"name", "a.png"}, {"size", 3000}},
                  {{"name", "b.pdf"}, {"size", 3000}},
                  {{"name", "board.idea"}, {"type", "Firefly board"}, {"downloadable", false}}};
    if (with_project) {
        items.push_back({{"name", "Poster"},
                         {"id", "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000b1"},
                         {"express", {{"formats", {"PNG"}}}}});
    }
    session["signed_in"] = true;
    session["view"] = "list";
    return {{"session", session}, {"items", items}};
}

TEST_F(Backup, OnlyAPlainRunMarksTheRegularPhaseFinished) {
    start(small_tree(false));
    if (IsSkipped()) return;
    post("open");
    post("review");
    const Json selection = plan();
    // The marker lies under the selection's id, so one selection being finished says nothing about
    // another.
    const fs::path marker = regular_.path / ".adobe-backup" / "selections" /
                            selection["id"].get<std::string>() / "workflow.json";
    // These two come before the plain run on purpose: once "run" has written the marker it stays,
    // and its absence could no longer be checked.
    for (const char* command : {"test", "retry"}) {
        SCOPED_TRACE(command);
        const auto lines = post(command, selection);
        EXPECT_TRUE(has(lines, "Phase 1 of 2 — downloading regular Creative Cloud files."));
        EXPECT_FALSE(fs::exists(marker));
    }
    const auto run = post("run", selection);
    EXPECT_TRUE(has(run,
                    "Unsupported report: 0 Express projects; 1 other items need separate "
                    "handling."));
    // Without an Express project the second phase is not announced, yet the run still ends as
    // finished.
    EXPECT_EQ(starting(run, "Phase 2 of 2"), 0);
    EXPECT_EQ(run.back(),
              "Both phases finished. Review each folder’s .adobe-backup reports; "
              "some files may not have exported.");
    EXPECT_EQ(read_text_file(marker), "{\"snapshot\": \"" +
                                          selection["queue"]["snapshot"].get<std::string>() +
                                          "\", \"regular_finished\": true}");
    // The marker stands by now, but "test" goes through the regular files all the same; only a
    // plain run is expected to skip them.
    const auto test = post("test", selection);
    EXPECT_TRUE(has(test, "Phase 1 of 2 — downloading regular Creative Cloud files."));
}

// Under a umask that lets everyone read, what both state folders keep (the manifest, the
// inventory, queues, markers, logs and locks, which together name every cloud file) is the
// user's alone.
TEST_F(Backup, BothStateFoldersAreTheUsersAloneWhateverTheUmask) {
    // umask(0) returns the mask it replaces, which the destructor puts back however the test ends,
    // a failed ASSERT included. The mask belongs to the whole process, so it holds for the
    // worker's thread too, and it is set before that thread starts.
    struct Umask {
        mode_t was = ::umask(0);
        ~Umask() { ::umask(was); }
    } open_to_all;
    start(small_tree(true));
    if (IsSkipped()) return;
    post("open");
    post("review");
    ASSERT_EQ(post("run", plan()).back(),
              "Both phases finished. Review each folder’s .adobe-backup reports; "
              "some files may not have exported.");
    std::set<std::string> seen;
    for (const fs::path& destination : {regular_.path, express_.path}) {
        const fs::path state = destination / ".adobe-backup";
        struct stat info {};
        ASSERT_EQ(::lstat(state.c_str(), &info), 0);
        // With the mask at 0, a folder or file gets exactly the mode asked for when it is made, so
        // a plain 0777 or 0666 would show here. 07777 also covers the set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << state;
        for (const auto& entry : fs::recursive_directory_iterator(state)) {
            // lstat judges the entry itself and does not follow a link to something else.
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            const std::string name = path_text(fs::relative(entry.path(), destination));
            EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << name;
            seen.insert(path_text(entry.path().filename()));
        }
    }
    // Guards the loop above, which would pass just as well over an almost empty folder. A name
    // counts when it was seen in either of the two destinations.
    for (const char* name : {"manifest.sqlite3", "queue.json", "run.lock", "workflow.json",
                             "unsupported.csv", "staging", "selections"}) {
        EXPECT_TRUE(seen.count(name)) << name << " was not made, so not checked";
    }
}

// Two Express projects beside one other unsupported item: the report line counts them apart,
// and the Express phase runs for the two.
TEST_F(Backup, TheUnsupportedReportCountsExpressProjectsApartFromOtherItems) {
    Json tree = small_tree(true);
    // A second project with an id of its own. Together with the board that makes three unsupported
    // items, told as 2 and 1, and two exports.
    tree["items"].push_back({{"name", "Flyer"},
                             {"id", "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000b2"},
                             {"express", {{"formats", {"PNG"}}}}});
    start(tree);
    if (IsSkipped()) return;
    post("open");
    post("review");
    const auto run = post("run", plan());
    EXPECT_TRUE(has(run,
                    "Unsupported report: 2 Express projects; 1 other items need separate "
                    "handling."));
    EXPECT_TRUE(has(run,
                    "Batch finished: 2 exports saved, 0 failed, 0 projects skipped, 0 "
                    "unavailable."));
}

TEST_F(Backup, APauseAfterTheLastRegularFileStopsBeforeExpressWithThePhaseMarked) {
    start(small_tree(true));
    if (IsSkipped()) return;
    post("open");
    post("review");
    const Json selection = plan();
    // b.pdf is the last regular file, so its line is the moment when phase 1 has nothing left to
    // download and phase 2 has not begun.
    on_line_ = [this](const std::string& line) {
        if (line == "Saved: b.pdf") worker_->stop.set();
    };
    const auto paused = post("run", selection);
    EXPECT_EQ(paused.back(),
              "Paused: Paused before Express. Resume continues the saved inventory.");
    on_line_ = nullptr;
    // post() clears the stop first. The message about the finished phase shows that the paused run
    // had written its marker before it stopped.
    const auto resumed = post("run", selection);
    EXPECT_TRUE(
        has(resumed, "Regular-file phase already finished; continuing directly with Express."));
    EXPECT_TRUE(has(resumed,
                    "Phase 2 of 2 — opening Express automatically in the same "
                    "signed-in browser."));
    EXPECT_TRUE(has(resumed,
                    "Batch finished: 1 exports saved, 0 failed, 0 projects skipped, 0 "
                    "unavailable."));
}

// A manifest that is no database is found before the first phase, not after it, and the run
// names the file; nothing is downloaded or changed meanwhile.
TEST_F(Backup, ABrokenManifestIsNamedBeforeAnyPhaseStarts) {
    start(small_tree(true));
    if (IsSkipped()) return;
    post("open");
    post("review");
    // The manifest of the Express folder, which belongs to the second phase: a check made only
    // when each phase begins would find it after the regular files were downloaded.
    const fs::path manifest = express_.path / ".adobe-backup" / "manifest.sqlite3";
    fs::create_directories(manifest.parent_path());
    // Bytes without the header of a SQLite database. An empty file would not do, as SQLite takes
    // that for a new database.
    const std::string noise(3000, '\x5a');
    write_text_file(manifest, noise);
    const auto lines = post("run", plan());
    EXPECT_EQ(starting(lines, "Phase 1 of 2"), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("The backup manifest " + path_text(manifest) +
                                " cannot be used: it is not a SQLite database."),
              std::string::npos)
        << lines.back();
    EXPECT_EQ(read_text_file(manifest), noise);
    // The simulator's state may have no "downloads" entry at all; that counts as none, like an
    // empty one.
    EXPECT_TRUE(sim_->state().value("downloads", Json::object()).empty());
}

TEST_F(Backup, ABackupWithoutABrowserSaysToOpenAdobeFirst) {
    start(small_tree(false));
    if (IsSkipped()) return;
    // No "open" was posted, so there is no browser yet. The command has to end with a pause that
    // says what to do, and the worker has to report it as done like any other.
    const auto lines = post("review");
    EXPECT_EQ(lines.back(),
              "Paused: Sign into Adobe and open Your files in the downloader browser first.");
}

TEST_F(Backup, ASignInLostBeforeExpressPausesWithTheRegularFilesSaved) {
    // Two is the number of files small_tree lets one download, so the sign-in is lost just when
    // the regular phase is complete and Express is next.
    start(small_tree(true, {{"sign_out_after_downloads", 2}}));
    if (IsSkipped()) return;
    post("open");
    post("review");
    const auto lines = post("run", plan());
    EXPECT_TRUE(has(lines, "Finished this batch: 2 saved, 0 already saved, 0 failed."));
    EXPECT_EQ(lines.back(),
              "Paused: Sign into Express in this browser window, then resume. "
              "Regular files are saved.");
    // A lost sign-in pauses the run and is not a failure of the project, so no failure report may
    // be written for it.
    EXPECT_FALSE(fs::exists(express_.path / ".adobe-backup" / "failures.csv"));
}

}  // namespace
}  // namespace kestrabel
