// kestrabel-cli scan and backup run as a scheduler runs them, headless, against the
// simulated cloud: the whole demo account, the exit codes, Ctrl-C once and twice, and a
// kept profile that stays signed in.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/atomic_file.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "content.h"
#include "store/storage.h"
#include "support/cli_process.h"
#include "support/headless_browser.h"
#include "support/processes.h"
#include "support/simulator.h"
#include "temp_folder.h"
#include "tree.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The commands run headless here, as a scheduler runs them.
const char* const SIGN_IN_LINE = "seconds for the Adobe sign-in. This run has no browser window";

// Our temporary browser folders in the temporary folder.
std::set<std::string> browser_folders() {
    // On POSIX the temporary folder is taken from TMPDIR, which start() points into the test's own
    // folder. Called before start(), this would look at the shared one.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("kestrabel-browser-", 0) == 0) found.insert(entry.path().string());
    }
    return found;
}

bool process_mentions(const std::string& text) {
    return !testing::processes_mentioning(text).empty();
}

// Builds an account of equal files, photo-0.png onwards, 4000 bytes each. The same faults are put
// on every file; a test that wants one bad file sets them on that item afterwards.
Json tree_of(int files, Json file_faults = Json::object(), Json session = Json::object()) {
    Json items = Json::array();
    for (int i = 0; i < files; ++i) {
        Json file = {{"name", "photo-" + std::to_string(i) + ".png"}, {"size", 4000}};
        if (!file_faults.empty()) file["faults"] = file_faults;
        items.push_back(file);
    }
    // Signed in unless the caller said otherwise, so tests about signing in pass signed_in
    // themselves.
    if (!session.contains("signed_in")) session["signed_in"] = true;
    session["view"] = "list";
    return {{"session", session}, {"items", items}};
}

// Each test calls start() to put up a simulated account, then runs the real command against it
// with run(), or with launch() when it has to act while the command is working. The command learns
// of the simulator and of its folders through environment variables, which start() sets and
// TearDown() removes.
class ScanBackup : public ::testing::Test {
protected:
    void start(const Json& tree) {
        // GTEST_SKIP returns from start() alone, not from the test, so a test has to check
        // IsSkipped() right after calling it.
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
        // A second call replaces the simulator, so its counts of downloads and exports begin
        // again, while the backup folders keep what earlier runs put there.
        sim_ = std::make_unique<testing::Simulator>(tree, "cli");
        // Set anew with each simulator, since a command started later has to reach the current
        // one.
        set_env("KESTRABEL_BROWSER_ARGS", Json(sim_->browser_args()).dump());
        set_env("KESTRABEL_BROWSER", testing::CHROMIUM);
        // A temporary folder of this test's own: the browser profiles counted here are then
        // the command's, not those of tests running beside it or of killed earlier runs.
        fs::create_directories(temp_.path / "tmp");
        set_env("TMPDIR", path_text(temp_.path / "tmp"));
        // The command keeps its log under the state folder, so this keeps test runs out of the
        // user's own log and lets a test read it.
        set_env("XDG_STATE_HOME", path_text(temp_.path / "state"));
    }
    // The variables belong to the whole test process, so they are removed before another test can
    // inherit them. The collected command output is printed on failure alone.
    void TearDown() override {
        unset_env("KESTRABEL_BROWSER_ARGS");
        unset_env("KESTRABEL_BROWSER");
        unset_env("TMPDIR");
        unset_env("XDG_STATE_HOME");
        if (HasFailure()) {
            for (const auto& text : outputs_)
                std::cerr << text << "\n----\n";
        }
    }

    std::unique_ptr<testing::CliProcess> launch(std::vector<std::string> args) {
        // verify is started without --headless; the other commands get it here, so tests don't
        // pass it.
        if (args[0] != "verify") args.push_back("--headless");
        // Numbered output files keep two commands that run at the same time from writing into one
        // another's text.
        const fs::path output = temp_.path / ("output-" + std::to_string(runs_++) + ".txt");
        return std::make_unique<testing::CliProcess>(KESTRABEL_CLI, args, output);
    }
    // Runs to the end; returns the exit code and keeps the output.
    int run(const std::vector<std::string>& args, std::string* output = nullptr) {
        auto process = launch(args);
        // The limit is generous because a run includes starting a browser and moving through the
        // whole account.
        const int code = process->wait(600s);
        outputs_.push_back(process->output());
        if (output) *output = outputs_.back();
        return code;
    }
    std::vector<std::string> backup_args() const {
        return {"backup", "--regular", path_text(regular_.path), "--express",
                path_text(express_.path)};
    }
    // Maps item identifiers to how often the current simulator served them. Before the first
    // download the key may be missing, which gives an empty object.
    Json downloads() const { return sim_->state().value("downloads", Json::object()); }
    // The same, whatever order the simulator lists them in.
    std::map<std::string, int> download_counts() const {
        // std::map sorts by key, so two sets of counts compare equal however they were listed.
        return downloads().get<std::map<std::string, int>>();
    }

    std::unique_ptr<testing::Simulator> sim_;
    TempFolder temp_{"cli-run"};
    TempFolder regular_{"regular"};
    TempFolder express_{"express"};
    std::vector<std::string> outputs_;
    int runs_ = 0;
};

TEST_F(ScanBackup, TheDemoAccountIsScannedThenBackedUpWithEveryByteChecked) {
    Json tree =
        parse_json(read_text_file(path_from_text(env_text("KESTRABEL_SOURCE_DIR").value_or(".")) /
                                  "tools/cloudsim/trees/demo.json"));
    // The simulated sign-in goes on by itself after 300 ms, so the scan passes through its waiting
    // message without a person.
    tree["session"]["sign_in_continues_after_ms"] = 300;
    start(tree);
    if (IsSkipped()) return;

    std::string scan;
    ASSERT_EQ(run({"scan", "--regular", path_text(regular_.path)}, &scan), 0);
    EXPECT_NE(scan.find("Waiting up to 600 " + std::string(SIGN_IN_LINE)), std::string::npos);
    EXPECT_NE(scan.find("Reports: " + path_text(regular_.path / "Inventory Reports")),
              std::string::npos);
    // Kept in memory so that the file can be compared after the backup: equal content shows that
    // the backup took the scan's inventory as it was.
    const Json inventory = read_json_file(regular_.path / ".adobe-backup" / "queue.json");

    std::string backup;
    ASSERT_EQ(run(backup_args(), &backup), 0);
    EXPECT_NE(backup.find("Both phases finished."), std::string::npos);
    EXPECT_EQ(backup.find("FAILED"), std::string::npos);
    // The backup worked on the scan's inventory: nothing was listed a second time.
    EXPECT_EQ(read_json_file(regular_.path / ".adobe-backup" / "queue.json"), inventory);

    // The simulator's own model of the account, from which the expected bytes of each entry can be
    // made again.
    const cloudsim::Tree model = cloudsim::load_tree(tree);
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(regular_.path)) {
        const std::string path = entry.path().string();
        // The inventory, logs and reports also lie below the backup folder but are not part of the
        // account, so they must not be counted.
        if (!entry.is_regular_file() || path.find("/.adobe-backup/") != std::string::npos ||
            path.find("/Inventory Reports/") != std::string::npos) {
            continue;
        }
        bool known = false;
        // Name and digest have to match in the same entry. Several entries may share a name, so
        // the search goes through all of them and one full match is enough.
        for (const auto& [id, e] : model.entries) {
            known = known || (e.name == entry.path().filename().string() &&
                              digest(entry.path()) ==
                                  sha256_hex(cloudsim::make_content(e.content, e.id, e.size)));
        }
        EXPECT_TRUE(known) << path << " does not hold the account's bytes";
        ++checked;
    }
    // Without this count an empty folder would pass, since the loop above would have nothing to
    // reject.
    EXPECT_EQ(checked, int(inventory["files"].size()));
    for (const auto& folder : {regular_.path, express_.path}) {
        std::string verified;
        EXPECT_EQ(run({"verify", path_text(folder)}, &verified), 0) << verified;
    }
}

TEST_F(ScanBackup, AFileThatFailsEndsWithOneAndSaysWhereToLook) {
    Json tree = tree_of(2);
    // Only the second file is served with a wrong signature, so photo-0.png shows that the run
    // goes on around a failure.
    tree["items"][1]["faults"] = {{"wrong_signature", true}};
    start(tree);
    if (IsSkipped()) return;
    std::string output;
    EXPECT_EQ(run(backup_args(), &output), 1);
    EXPECT_NE(output.find("1 items failed in this run:\n  photo-1.png: "), std::string::npos);
    // No Express export failed, so there is no Express failure log to look at.
    const std::string see = "See " + path_text(regular_.path / ".adobe-backup" / "failures.csv") +
                            "; --retry attempts them again.";
    EXPECT_NE(output.find(see), std::string::npos);
    // A scheduled rerun does not report success while the file is still missing.
    EXPECT_EQ(run(backup_args(), &output), 1);
    // Without --retry the failed file is not attempted again. It is reported as left over from an
    // earlier run, and the exit code stays 1.
    EXPECT_NE(output.find("1 items of this selection failed in an earlier run and are still not "
                          "backed up.\n" +
                          see),
              std::string::npos);
    EXPECT_EQ(output.find("items failed in this run"), std::string::npos);

    // Both runs are kept in the state folder's log, readable by this user alone.
    const fs::path log = temp_.path / "state" / "Quorvel" / "Kestrabel" / "kestrabel-cli.log";
    const std::string kept = read_text_file(log);
    EXPECT_NE(kept.find("  kestrabel-cli backup started for " + path_text(regular_.path) + " and " +
                        path_text(express_.path) + "\n"),
              std::string::npos);
    EXPECT_NE(kept.find("  FAILED — logged and moving on: photo-1.png: "), std::string::npos);
    EXPECT_NE(kept.find("  kestrabel-cli backup ended with exit code 1.\n"), std::string::npos);
    // The mask leaves the nine permission bits, and equality means exactly 0600: any right for
    // group or others fails the test.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A destination on a small disk of its own, which the test can fill and then enlarge.
class SmallDisk {
public:
    // Mounting needs privileges, so a refusal is just remembered in mounted_ and the test decides
    // to skip.
    explicit SmallDisk(const fs::path& folder) : folder_(folder) {
        mounted_ = ::mount("kestrabel-test", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree even if a process still holds a file open
        // there, so the folder can be removed afterwards.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool enlarge() const {
        // Remounting changes the size limit in place and keeps the files, as if the user had made
        // room.
        return ::mount("kestrabel-test", folder_.c_str(), "tmpfs", MS_REMOUNT, "size=16m") == 0;
    }

private:
    fs::path folder_;
    bool mounted_ = false;
};

TEST_F(ScanBackup, AFullDiskPausesTheRunWithoutFailingFilesAndTheSameCommandFinishesLater) {
    // Six files of 250000 bytes make 1500000, more than the 1048576 bytes of the small disk. At
    // most four can fit, so the disk must fill during the run.
    Json tree = tree_of(0);
    for (int i = 0; i < 6; ++i)
        tree["items"].push_back({{"name", "big-" + std::to_string(i) + ".png"}, {"size", 250000}});
    start(tree);
    if (IsSkipped()) return;
    const fs::path small = temp_.path / "small";
    fs::create_directories(small);
    // A local of the test body, so it is unmounted before the fixture removes the temporary folder
    // that holds the mount point.
    SmallDisk disk(small);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    const std::vector<std::string> args = {"backup", "--regular", path_text(small), "--express",
                                           path_text(express_.path)};
    std::string output;
    // Code 3 means paused: the work is unfinished but no file is to blame.
    EXPECT_EQ(run(args, &output), 3);
    EXPECT_NE(output.find("Paused: The disk is full: there is no room left in " + path_text(small) +
                          ". Free some space, then resume; finished files are kept."),
              std::string::npos);
    EXPECT_EQ(output.find("FAILED"), std::string::npos);
    // A file listed as failed would need --retry. With no failure log, the plain command below
    // picks up the remaining files.
    EXPECT_FALSE(fs::exists(small / ".adobe-backup" / "failures.csv"));

    ASSERT_TRUE(disk.enlarge());
    EXPECT_EQ(run(args, &output), 0);
    for (int i = 0; i < 6; ++i) {
        const fs::path file = small / ("big-" + std::to_string(i) + ".png");
        // Full sizes show that no file cut short by the full disk was taken as finished.
        EXPECT_EQ(fs::file_size(file), 250000u) << file;
    }
    EXPECT_EQ(run({"verify", path_text(small)}, &output), 0) << output;
}

TEST_F(ScanBackup, NobodySigningInEndsWithThreeAndLeavesNoBrowser) {
    start(tree_of(1, Json::object(), {{"signed_in", false}}));
    if (IsSkipped()) return;
    // Taken before the run, so the comparison at the end finds a profile folder that the command
    // left behind.
    const auto before = browser_folders();
    std::string output;
    EXPECT_EQ(
        run({"scan", "--regular", path_text(regular_.path), "--sign-in-timeout", "2"}, &output), 3);
    EXPECT_NE(output.find("Paused: Nobody signed into Adobe within 2 seconds. A run with "
                          "--headless has no window to sign in with: run the command once "
                          "without --headless and with --profile DIR"),
              std::string::npos);
    EXPECT_EQ(browser_folders(), before);
}

TEST_F(ScanBackup, CtrlCPausesMidDownloadAndTheSameCommandResumes) {
    // Each download takes 1.5 seconds, which leaves time to interrupt the run well before the
    // fourth file.
    start(tree_of(4, {{"slow_ms", 1500}}));
    if (IsSkipped()) return;
    auto first = launch(backup_args());
    // Waiting for the second file means that the interrupt arrives with work both done and still
    // to do.
    ASSERT_TRUE(first->wait_for_output("[2/4] Downloading", 300s)) << first->output();
    first->interrupt();
    EXPECT_EQ(first->wait(120s), 3);
    const std::string paused = first->output();
    outputs_.push_back(paused);
    EXPECT_NE(paused.find("Pausing after the current operation"), std::string::npos);
    // The pause of the window, not a browser that the Ctrl-C closed.
    EXPECT_NE(paused.find("Paused: Paused. Completed downloads are saved; resume the saved queue."),
              std::string::npos);
    EXPECT_EQ(paused.find("[4/4]"), std::string::npos);
    // Together with the missing "[4/4]" this shows that the pause came before the end, so the
    // second run has something left to fetch.
    EXPECT_LT(downloads().size(), 4u);

    std::string resumed;
    ASSERT_EQ(run(backup_args(), &resumed), 0);
    // Every file came exactly once over both runs, and the second run began where the first
    // stopped.
    const Json counts = downloads();
    // start() was called once, so the simulator's counts cover both runs. A file fetched again
    // after the pause would show a count of 2.
    EXPECT_EQ(counts.size(), 4u);
    for (const auto& [id, count] : counts.items())
        EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(resumed.find("[1/4]"), std::string::npos);
}

TEST_F(ScanBackup, ASecondCtrlCEndsAtOnceWithoutBrowserOrTemporaryProfile) {
    // The single download would take 120 seconds, twice the 60 allowed for the exit below, so a
    // command that waited for it would fail the test.
    start(tree_of(1, {{"slow_ms", 120000}}));
    if (IsSkipped()) return;
    // With the browser's own profile, and with a kept one, whose socket folder lies in the
    // temporary folder too.
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept profile" : "temporary profile");
        std::vector<std::string> args = backup_args();
        if (kept) {
            args.push_back("--profile");
            args.push_back(path_text(temp_.path / "profiles" / "adobe"));
        }
        // Taken anew in each round; the difference from the listing made during the download is
        // the folder of this command.
        const auto before = browser_folders();
        auto process = launch(args);
        ASSERT_TRUE(process->wait_for_output("[1/1] Downloading", 300s)) << process->output();
        std::set<std::string> ours;
        for (const auto& folder : browser_folders()) {
            if (!before.count(folder)) ours.insert(folder);
        }
        // With no folder found, the checks after the exit would pass without looking at anything.
        ASSERT_EQ(ours.size(), 1u);
        process->interrupt();
        // The first Ctrl-C must be acknowledged before the second is sent. Two equal signals that
        // arrive close together can merge into one, and the command would then merely pause.
        ASSERT_TRUE(process->wait_for_output("Pausing after the current operation", 10s));
        process->interrupt();
        // Far sooner than the transfer would end.
        EXPECT_EQ(process->wait(60s), 3);
        outputs_.push_back(process->output());
        EXPECT_NE(outputs_.back().find("Ending now; closing the browser."), std::string::npos);
        for (const auto& folder : ours) {
            EXPECT_FALSE(fs::exists(folder)) << folder;
            // The folder's path is on the browser's command line, so a process that still mentions
            // it is a browser that outlived the command.
            EXPECT_FALSE(process_mentions(folder)) << folder;
        }
        // Nor the browser's own socket folder beside it.
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(name.rfind("org.chromium.Chromium.", 0), 0u) << name;
        }
    }
}

TEST_F(ScanBackup, AKeptProfileStaysSignedInForTheNextRun) {
    // The account starts signed out and the sign-in completes after 300 ms, so the first run has
    // to sign in and the second can show whether that was kept.
    start(tree_of(2, Json::object(), {{"signed_in", false}, {"sign_in_continues_after_ms", 300}}));
    if (IsSkipped()) return;
    const fs::path profile = temp_.path / "profiles" / "adobe";
    const std::vector<std::string> scan = {"scan", "--regular", path_text(regular_.path),
                                           "--profile", path_text(profile)};
    std::string first;
    ASSERT_EQ(run(scan, &first), 0);
    EXPECT_NE(first.find(SIGN_IN_LINE), std::string::npos);
    EXPECT_EQ(sim_->state()["sign_ins"], 1);
    struct stat info {};
    ASSERT_EQ(::stat(profile.c_str(), &info), 0);
    // The profile holds a signed-in session, so its folder must be open to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::string second;
    // --refresh makes the command list the account again. Without it the saved inventory could
    // answer, and the sign-in would not be put to the test.
    ASSERT_EQ(run({"scan", "--regular", path_text(regular_.path), "--refresh", "--profile",
                   path_text(profile)},
                  &second),
              0);
    EXPECT_EQ(second.find(SIGN_IN_LINE), std::string::npos);
    // Still 1 from the first run, as the same simulator served both.
    EXPECT_EQ(sim_->state()["sign_ins"], 1);
    EXPECT_TRUE(fs::is_directory(profile));
}

// ---- Recurring backups ----------------------------------------------------------------

Json stamped_file(const std::string& name, const std::string& datetime, int size = 4000) {
    // The visible date is the same for each file, so tests tell files and their changes apart by
    // datetime and size.
    return {{"name", name}, {"size", size}, {"modified", "Mar 5, 2024"}, {"datetime", datetime}};
}

// The list of formats is what the simulated project offers for export, and it may be shorter than
// what the command asks for.
Json project(const std::string& name, const std::string& datetime, Json formats) {
    return {{"name", name},
            {"modified", "Mar 5, 2024"},
            {"datetime", datetime},
            {"express", {{"formats", std::move(formats)}}}};
}

// Four dated files, one Adobe dates only as "3 days ago", a project offering every kind the
// command line asks for and one offering PNG alone.
Json recurring_tree() {
    // The order matters, because tests change items by index: photos are 0 to 3, recent.png is 4,
    // Flyer A is 5 and Flyer B is 6.
    Json items = Json::array();
    for (int i = 0; i < 4; ++i) {
        // The day is one digit after a fixed 0, so photo-0.png gets 2024-03-01 and photo-3.png
        // 2024-03-04. This form works up to the ninth file.
        items.push_back(stamped_file("photo-" + std::to_string(i) + ".png",
                                     "2024-03-0" + std::to_string(i + 1) + "T10:00:00Z"));
    }
    items.push_back({{"name", "recent.png"}, {"size", 3000}, {"modified", "3 days ago"}});
    items.push_back(project("Flyer A", "2024-02-01T09:00:00Z", {"PSD", "PNG", "MP4", "PPTX"}));
    items.push_back(project("Flyer B", "2024-02-02T09:00:00Z", {"PNG"}));
    return {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", items}};
}

// Identifier by name, from the inventory the last scan wrote.
std::map<std::string, std::string> ids_by_name(const fs::path& regular) {
    const Json inventory = read_json_file(regular / ".adobe-backup" / "queue.json");
    std::map<std::string, std::string> ids;
    // Projects are listed under "unsupported", so both lists are needed to find files and flyers.
    // Names must be unique in the account, as a later item replaces an earlier one of the same
    // name.
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : inventory[list])
            ids[item["name"].get<std::string>()] = item["id"].get<std::string>();
    }
    return ids;
}

// The names of the files directly in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Folders such as .adobe-backup are left out, so a test can compare the whole set with the
        // files it expects.
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(ScanBackup, ARecurringBackupFetchesOnlyWhatIsNewOrChanged) {
    Json tree = recurring_tree();
    start(tree);
    if (IsSkipped()) return;
    std::string first;
    ASSERT_EQ(run(backup_args(), &first), 0);
    // Four photos and recent.png make five downloads; four formats of Flyer A and one of Flyer B
    // make five exports.
    EXPECT_EQ(downloads().size(), 5u);
    EXPECT_EQ(sim_->state()["exports"].size(), 5u);
    const std::string photo0 = read_text_file(regular_.path / "photo-0.png");

    // A month later: one file changed, one new, one removed from the backup by hand, and one
    // project edited.
    tree["items"][0] = stamped_file("photo-0.png", "2024-04-01T10:00:00Z", 4100);
    // Index 6 is Flyer B. Flyer A stays as it was, so its four exports should be skipped.
    tree["items"][6]["datetime"] = "2024-04-02T09:00:00Z";
    tree["items"].push_back(stamped_file("new.png", "2024-04-03T10:00:00Z"));
    fs::remove(regular_.path / "photo-2.png");
    // A new simulator with the changed account: the counts below belong to the second run alone,
    // while both backup folders still hold the first run's files.
    start(tree);
    std::string second;
    ASSERT_EQ(run({"backup", "--regular", path_text(regular_.path), "--express",
                   path_text(express_.path), "--refresh"},
                  &second),
              0);
    const auto ids = ids_by_name(regular_.path);
    std::map<std::string, int> expected;
    // Four different reasons to fetch: photo-0.png changed, photo-2.png is gone from the folder,
    // recent.png has no exact date to compare, and new.png was not there before.
    for (const char* name : {"photo-0.png", "photo-2.png", "recent.png", "new.png"})
        expected[ids.at(name)] = 1;
    EXPECT_EQ(download_counts(), expected);
    // The simulator counts exports by identifier and format, joined with a bar.
    EXPECT_EQ(sim_->state()["exports"], (Json{{ids.at("Flyer B") + "|PNG", 1}}));
    // The two are photo-1.png and photo-3.png, the photos neither changed nor removed.
    EXPECT_NE(second.find("2 unchanged files were already backed up by an earlier scan and were "
                          "not copied again."),
              std::string::npos);
    EXPECT_NE(second.find("1 files were fetched again because Adobe shows only a relative date"),
              std::string::npos);
    // These are the four formats of Flyer A.
    EXPECT_NE(second.find("4 unchanged exports were already backed up by an earlier scan"),
              std::string::npos);
    EXPECT_NE(second.find("From earlier scans: 2 files and 4 exports were already backed up and "
                          "were not copied again."),
              std::string::npos);
    // The project whose every export was saved before is not even opened.
    EXPECT_EQ(second.find("] Flyer A"), std::string::npos);
    EXPECT_NE(second.find("] Flyer B"), std::string::npos);

    // The changed file came as a new version beside the old one, which is untouched.
    EXPECT_EQ(names_in(regular_.path),
              (std::set<std::string>{"photo-0.png", "photo-0 (1).png", "photo-1.png", "photo-2.png",
                                     "photo-3.png", "recent.png", "recent (1).png", "new.png"}));
    EXPECT_EQ(read_text_file(regular_.path / "photo-0.png"), photo0);
    // The numbered copy has the new size, so it is the changed file and not a second copy of the
    // old one.
    EXPECT_EQ(fs::file_size(regular_.path / "photo-0 (1).png"), 4100u);
    for (const auto& folder : {regular_.path, express_.path}) {
        std::string verified;
        EXPECT_EQ(run({"verify", path_text(folder)}, &verified), 0) << verified;
    }

    // Nothing changed since: only the file Adobe dates relatively comes again.
    std::string third;
    ASSERT_EQ(run({"backup", "--regular", path_text(regular_.path), "--express",
                   path_text(express_.path), "--refresh"},
                  &third),
              0);
    // No new simulator was started, so counts add up over the second and third runs: recent.png
    // reaches 2 and the others stay at 1.
    expected[ids.at("recent.png")] = 2;
    EXPECT_EQ(download_counts(), expected);
    EXPECT_EQ(sim_->state()["exports"].size(), 1u);
    // Five files are now known with exact dates, the four photos and new.png, and five exports,
    // four of Flyer A and one of Flyer B.
    EXPECT_NE(third.find("From earlier scans: 5 files and 5 exports"), std::string::npos);

    // --copies keeps the window's default: a new scan's files are copied again.
    std::string copies;
    ASSERT_EQ(run({"backup", "--regular", path_text(regular_.path), "--express",
                   path_text(express_.path), "--refresh", "--copies"},
                  &copies),
              0);
    EXPECT_EQ(copies.find("From earlier scans"), std::string::npos);
    // photo-1.png was skipped by both earlier runs against this simulator, so a count of 1 shows
    // that --copies fetched it.
    EXPECT_EQ(downloads()[ids.at("photo-1.png")], 1);
}

// A scheduled run that meets another on the same folder, or on the same kept browser profile,
// goes away at once and says whose it is; the run that was there finishes as if alone.
TEST_F(ScanBackup, ASecondRunOnTheSameFolderOrProfileIsRefusedAndTheFirstFinishes) {
    for (const bool same_profile : {false, true}) {
        SCOPED_TRACE(same_profile ? "same profile" : "same folder");
        // Declared inside the loop so that the second round starts with empty folders and not with
        // the first round's backup.
        const TempFolder regular("lock-regular"), express("lock-express"), other("lock-other");
        const std::string profile = path_text(temp_.path / "profile");
        std::vector<std::string> first_args = {"backup", "--regular", path_text(regular.path),
                                               "--express", path_text(express.path)};
        std::vector<std::string> second = {"scan", "--regular", path_text(regular.path)};
        std::string refusal = "The backup folder " + path_text(regular.path);
        if (same_profile) {
            first_args.insert(first_args.end(), {"--profile", profile});
            // This scan gets a folder of its own, so the profile is the one thing the two commands
            // share and the refusal must come from it.
            second = {"scan", "--regular", path_text(other.path), "--profile", profile};
            refusal = "The browser profile folder " + profile;
        }
        // Three files at 2.5 seconds each keep the first command busy for about 7.5 seconds, time
        // for the second one to start and be refused.
        start(tree_of(3, {{"slow_ms", 2500}}));
        if (IsSkipped()) return;
        auto first = launch(first_args);
        // Once a download has begun, the first command must already hold its folder and profile,
        // so the order of the two is certain.
        ASSERT_TRUE(first->wait_for_output("[1/3] Downloading", 300s)) << first->output();
        std::string refused;
        EXPECT_EQ(run(second, &refused), 2);
        // The text stops before the process number, which differs from run to run.
        EXPECT_NE(refused.find(refusal + " is in use by kestrabel-cli (process "),
                  std::string::npos)
            << refused;
        // The refusal has to come before any sign-in, or a scheduled run would wait for minutes
        // first.
        EXPECT_EQ(refused.find(SIGN_IN_LINE), std::string::npos);
        EXPECT_EQ(first->wait(300s), 0);
        outputs_.push_back(first->output());
        EXPECT_NE(outputs_.back().find("Both phases finished."), std::string::npos);
        const Json counts = downloads();
        EXPECT_EQ(counts.size(), 3u);
        for (const auto& [id, count] : counts.items())
            EXPECT_EQ(count, 1) << id;
    }
}

TEST_F(ScanBackup, AnIncrementalRunKilledAtRandomLeavesNoSecondCopyOfAnUnchangedFile) {
    Json tree = {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", Json::array()}};
    for (int i = 0; i < 6; ++i) {
        Json file = stamped_file("photo-" + std::to_string(i) + ".png",
                                 "2024-03-0" + std::to_string(i + 1) + "T10:00:00Z");
        // A small delay on each file widens the time in which a kill can land in the middle of a
        // download.
        file["faults"] = {{"slow_ms", 300}};
        tree["items"].push_back(file);
    }
    start(tree);
    if (IsSkipped()) return;
    ASSERT_EQ(run(backup_args()), 0);
    // Only photo-0.png changes, so the other five must never be copied again, however often the
    // refresh is cut off.
    tree["items"][0]["datetime"] = "2024-04-01T10:00:00Z";
    tree["items"][0]["size"] = 4100;
    start(tree);

    std::vector<std::string> refresh = backup_args();
    refresh.push_back("--refresh");
    const unsigned seed = std::random_device{}();
    // A failure then prints the seed, with which the same series of delays can be produced again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // From 0.2 to 7 seconds, so that over ten rounds the kills can fall at different stages of a
    // run.
    std::uniform_int_distribution<int> after_ms(200, 7000);
    for (int round = 0; round < 10; ++round) {
        auto process = launch(refresh);
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(random)));
        // SIGKILL gives the command no chance to close its browser, which would live on into the
        // next round. The loop below finds it by the start of its profile path and ends it too.
        process.reset();  // SIGKILL, as a power cut or the task manager would
        // Its browser, by the profile it was given in this test's temporary folder.
        for (pid_t browser :
             testing::processes_mentioning("--user-data-dir=" + path_text(temp_.path / "tmp")))
            ::kill(browser, SIGKILL);
    }
    std::string last;
    // After the ten broken runs an undisturbed one must finish the work and end with 0, whatever
    // state they left on disk.
    ASSERT_EQ(run(refresh, &last), 0) << last;
    std::string verified;
    EXPECT_EQ(run({"verify", path_text(regular_.path)}, &verified), 0) << verified;
    std::set<std::string> unchanged_copies;
    for (const auto& name : names_in(regular_.path)) {
        // The changed file may have several versions and is left out here. A name like "photo-3
        // (1).png" would stay in the set and fail the comparison.
        if (name.rfind("photo-0", 0) != 0) unchanged_copies.insert(name);
    }
    EXPECT_EQ(unchanged_copies, (std::set<std::string>{"photo-1.png", "photo-2.png", "photo-3.png",
                                                       "photo-4.png", "photo-5.png"}));
    EXPECT_TRUE(fs::exists(regular_.path / "photo-0 (1).png"));
    // The first backup's file keeps its 4000 bytes; the 4100 bytes of the changed one must not be
    // written over it.
    EXPECT_EQ(fs::file_size(regular_.path / "photo-0.png"), 4000u);
}

}  // namespace
}  // namespace kestrabel
