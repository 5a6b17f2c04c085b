// The Express export driver against the simulated editor in a real browser: planning,
// exporting, skipping what is finished, failures and their retry, and pauses.
#include "automation/express_exporter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "automation/express_queue.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "support/headless_browser.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the identifier that both the simulator and the source document use for project n. The
// number is padded to 12 digits, so 5 ends in 000000000005; the whole text has 51 characters and
// fits the buffer.
std::string project_id(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "urn:aaid:sc:US:00000000-0000-4000-8000-%012d", n);
    return text;
}

Json project(int n, const std::string& name, Json express) {
    return {{"name", name}, {"id", project_id(n)}, {"express", std::move(express)}};
}

// A name that fills a file name's bytes once the identifier's tail is added to it.
const std::string WIDE_NAME = [] {
    std::string name;
    // Each character takes three bytes in UTF-8, so the name has 240 bytes in 80 characters.
    // Common Linux file systems allow a file name 255 bytes, which leaves room for only 15 more.
    for (int i = 0; i < 80; ++i)
        name += "\u6587";
    return name;
}();

Json editor_tree() {
    // Project n stands at index n - 1, which the tests rely on when they change an item, as
    // items[1] for Half. Project 3 offers only GIF and JPG, which are not among the supported
    // kinds, and project 1 has a disabled GIF; the faults of projects 5 and 6 make their exports
    // fail. Project 7 is named with one space to give an editor whose title stays empty.
    return {
        {"session", {{"signed_in", true}, {"view", "list"}}},
        {"items",
         {project(1, "Poster",
                  {{"formats",
                    {"PSD",
                     "JPG",
                     "PNG",
                     "PDF Standard",
                     "MP4",
                     "PPTX",
                     {{"label", "GIF"}, {"disabled", true}}}}}),
          project(2, "Half", {{"formats", {"PNG", "PDF Standard"}}}),
          project(3, "Nothing", {{"formats", {"GIF", "JPG"}}}),
          project(4, "Carousel",
                  {{"pages", 3}, {"zip_pages", true}, {"formats", {"PNG", "PDF Standard"}}}),
          project(5, "Bad",
                  {{"formats",
                    {{{"label", "PSD"}, {"fault", "invalid"}},
                     {{"label", "PNG"}, {"fault", "wrong_extension"}},
                     {{"label", "PDF Standard"}, {"fault", "html"}}}}}),
          project(6, "Broken", {{"formats", {{{"label", "PNG"}, {"fault", "break_off"}}}}}),
          project(7, " ", {{"formats", {"PNG"}}}), project(8, WIDE_NAME, {{"formats", {"PNG"}}})}}};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one simulated cloud, one browser attached to it and one exporter driving that browser.
// Each is built on the one before, so a test that changes the tree has to replace all three:
// exporter and browser go first, then simulator, browser and exporter are made again. Runs that
// use dest_ share it within a test, which is how a second run finds what the first one saved.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<testing::Simulator>(editor_tree(), "express");
        browser_ = std::make_unique<testing::HeadlessBrowser>(*sim_);
        make_exporter();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : lines_)
                std::cerr << "log: " << line << "\n";
        }
        // The exporter goes before the browser whose context it was given. It also has to go
        // before the fixture's members are destroyed, since its log function writes to lines_ and
        // on_line_, which are declared after it and so destroyed earlier.
        exporter_.reset();
        browser_.reset();
    }
    void make_exporter() {
        exporter_ = std::make_unique<ExpressExporter>(
            *browser_->context,
            [this](const std::string& line) {
                // The line is stored before the hook runs. The hook is called from inside the
                // exporter's logging, so a test can act at an exact step of the run, such as
                // raising a pause as one export is announced.
                lines_.push_back(line);
                if (on_line_) on_line_(line);
            },
            stop_);
        exporter_->page.go_to(EXPRESS_HOME);
    }
    // A source document listing the chosen projects (by number) with the requested kinds.
    fs::path source(const std::vector<int>& numbers, Json requested = nullptr) {
        Json unsupported = Json::array();
        // Indexed by project number, with an unused entry at 0, and kept equal to the names in
        // editor_tree.
        const std::string names[] = {"",    "Poster", "Half", "Nothing", "Carousel",
                                     "Bad", "Broken", " ",    WIDE_NAME};
        for (int n : numbers)
            unsupported.push_back({{"id", project_id(n)},
                                   {"name", names[n]},
                                   {"type", "Adobe Express"},
                                   {"folders", Json::array()}});
        Json document = {{"version", 1},
                         {"snapshot", "0123456789abcdef0123456789abcdef"},
                         {"files", Json::array()},
                         {"unsupported", unsupported}};
        if (!requested.is_null()) document["express_formats"] = requested;
        const fs::path path = work_.path / ("source-" + std::to_string(sources_++) + ".json");
        // The stream is a temporary destroyed at the end of the statement, so the file is complete
        // before its path is returned.
        std::ofstream(path) << document.dump(2);
        return path;
    }
    void run(const fs::path& from, std::optional<int> limit = std::nullopt, bool retry = false) {
        // Cleared on each run, so counts and messages checked afterwards belong to the latest run
        // alone.
        lines_.clear();
        exporter_->run(from, dest_.path, limit, retry);
    }
    int logged_starting(const std::string& prefix) const {
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }
    bool logged(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    fs::path folder_of(int n, const std::string& name) const {
        // Calls the naming function itself, so the tests do not repeat the rules by which a name
        // and an identifier become a folder.
        return dest_.path / project_folder({{"id", project_id(n)}, {"name", name}});
    }
    int exports_served() const {
        int total = 0;
        // Kept in a variable because items() refers to the object it walks; on a temporary it
        // would be left dangling in the loop.
        const Json state = sim_->state();
        for (const auto& [key, count] : state["exports"].items())
            total += count.get<int>();
        return total;
    }

    std::unique_ptr<testing::Simulator> sim_;
    std::unique_ptr<testing::HeadlessBrowser> browser_;
    std::unique_ptr<ExpressExporter> exporter_;
    StopFlag stop_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> on_line_;
    TempFolder dest_{"express-dest"};
    TempFolder work_{"express-work"};
    int sources_ = 0;
};

TEST_F(Exports, PlannedKindsAreExportedOnceAndAFinishedProjectIsNotOpenedAgain) {
    // No kinds are requested, so the default plan applies: psd, png, mp4 and pptx. JPG is offered
    // too but is not planned.
    const fs::path from = source({1});
    run(from);
    const fs::path folder = folder_of(1, "Poster");
    for (const char* name : {"editable.psd", "preview.png", "video.mp4", "presentation.pptx"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(folder / name));
    }
    EXPECT_FALSE(fs::exists(folder / "document.pdf")) << "pdf is planned only without png";
    const Json record = read_json_file(folder / "project.json");
    EXPECT_EQ(record["planned_formats"], Json::array({"psd", "png", "mp4", "pptx"}));
    EXPECT_EQ(record["available_formats"]["pdf"], "PDF Standard");
    EXPECT_FALSE(record["available_formats"].contains("gif"));
    EXPECT_TRUE(
        logged("Batch finished: 4 exports saved, 0 failed, 0 projects skipped, 0 "
               "unavailable."));

    // The simulator's own count shows that the second run asked for no export, which the log alone
    // could not prove.
    const int served = exports_served();
    run(from);
    EXPECT_EQ(logged_starting("Opened: "), 0);
    EXPECT_TRUE(
        logged("Batch finished: 0 exports saved, 0 failed, 1 projects skipped, 0 "
               "unavailable."));
    EXPECT_EQ(exports_served(), served);

    // A deleted export is exported again, and only that one.
    fs::remove(folder / "video.mp4");
    run(from);
    EXPECT_EQ(logged_starting("Exporting "), 1);
    EXPECT_TRUE(logged("Exporting MP4: Poster"));
    EXPECT_TRUE(fs::is_regular_file(folder / "video.mp4"));
}

TEST_F(Exports, MissingAndUnofferedFormatsAreLoggedAndPagesArriveAsOneArchive) {
    const fs::path from = source({2, 3, 4}, Json::array({"png", "pdf", "mp4"}));
    run(from);
    EXPECT_TRUE(fs::is_regular_file(folder_of(2, "Half") / "preview.png"));
    EXPECT_TRUE(fs::is_regular_file(folder_of(2, "Half") / "document.pdf"));
    // Three pages as PNG come as one archive and get another name than a single image would, while
    // the PDF keeps its usual name.
    EXPECT_TRUE(fs::is_regular_file(folder_of(4, "Carousel") / "png-pages.zip"));
    const std::string state = path_text(dest_.path / ".adobe-backup");
    // Rows are written without a header line. The missing kinds are sorted, so png, pdf, mp4
    // becomes "mp4, pdf, png", and a field containing commas is quoted.
    EXPECT_EQ(read_text(dest_.path / ".adobe-backup" / "missing-formats.csv"),
              project_id(2) + ",Half,mp4,Requested formats not offered by Adobe\r\n" +
                  project_id(3) +
                  ",Nothing,\"mp4, pdf, png\",Requested formats not offered by Adobe\r\n" +
                  project_id(4) + ",Carousel,mp4,Requested formats not offered by Adobe\r\n");
    EXPECT_EQ(read_text(dest_.path / ".adobe-backup" / "unavailable.csv"),
              project_id(3) + ",Nothing," + project_url(project_id(3)) +
                  ",No supported export formats offered\r\n");
    // A project with nothing to export still gets its record, with an empty plan. The second run
    // then counts it among the 3 skipped and no longer as unavailable.
    EXPECT_EQ(read_json_file(folder_of(3, "Nothing") / "project.json")["planned_formats"],
              Json::array());
    EXPECT_TRUE(logged("No supported formats offered; recorded in unavailable.csv and moving on."));
    EXPECT_TRUE(fs::is_regular_file(folder_of(4, "Carousel") / "document.pdf"));
    EXPECT_TRUE(
        logged("Batch finished: 4 exports saved, 0 failed, 0 projects skipped, 1 "
               "unavailable."));
    run(from);
    EXPECT_TRUE(
        logged("Batch finished: 0 exports saved, 0 failed, 3 projects skipped, 0 "
               "unavailable."));
}

TEST_F(Exports, FailedKindsWaitForARetryAndOnlyAnEarlierFailureReopensTheProject) {
    const fs::path from = source({5}, Json::array({"psd", "png", "pdf"}));
    run(from);
    // Opened once, then again after psd and png failed, but not after pdf, the last kind.
    EXPECT_EQ(logged_starting("Opened: Bad"), 3);
    EXPECT_EQ(logged_starting("FAILED — logged and moving on: Bad [psd]: "), 1);
    EXPECT_EQ(logged_starting("FAILED — logged and moving on: Bad [png]: "), 1);
    EXPECT_EQ(logged_starting("FAILED — logged and moving on: Bad [pdf]: "), 1);
    EXPECT_TRUE(
        logged("Batch finished: 0 exports saved, 3 failed, 0 projects skipped, 0 "
               "unavailable."));
    const std::string failures = read_text(dest_.path / ".adobe-backup" / "failures.csv");
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 3);
    EXPECT_NE(failures.find("," + project_id(5) + ",Bad,psd,"), std::string::npos);

    // Without the retry argument a recorded failure is left alone, and the project is skipped
    // without being opened. With it, as in the run after this one, all three kinds are tried
    // again.
    run(from);
    EXPECT_EQ(logged_starting("Opened: "), 0);
    EXPECT_TRUE(
        logged("Batch finished: 0 exports saved, 0 failed, 1 projects skipped, 0 "
               "unavailable."));
    run(from, std::nullopt, true);
    EXPECT_EQ(logged_starting("Exporting "), 3);
}

// An export the browser reports as broken off fails that kind; an editor whose title stays
// empty fails the whole project. Both are logged and the run goes on.
TEST_F(Exports, ABrokenExportAndAnEmptyTitleAreFailuresOfTheirOwn) {
    run(source({6, 7}, Json::array({"png"})));
    EXPECT_EQ(logged_starting("FAILED — logged and moving on: Broken [png]: The browser reported "
                              "an incomplete Express export."),
              1);
    // Three spaces follow the colon: one ends the prefix, one is the project's name and one stands
    // before the bracket. The bracket says project instead of a kind, because the failure comes
    // before any export starts.
    EXPECT_EQ(logged_starting("FAILED — logged and moving on:   [project]: The Express project "
                              "title did not load."),
              1);
    EXPECT_TRUE(
        logged("Batch finished: 0 exports saved, 2 failed, 0 projects skipped, 0 "
               "unavailable."));
    const std::string failures = read_text(dest_.path / ".adobe-backup" / "failures.csv");
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 2);
}

// A pause ends the export under way at once: it is neither saved nor failed, and the same run
// makes it later without repeating the kind that was saved.
TEST_F(Exports, APauseEndsTheExportUnderWayAndLeavesNoFailure) {
    const fs::path from = source({1});
    on_line_ = [&](const std::string& line) {
        // Raised from inside the log call the moment the PNG export is announced, when the PSD is
        // already saved.
        if (line == "Exporting PNG: Poster") stop_.set();
    };
    try {
        run(from);
        ADD_FAILURE() << "the pause was not noticed";
    } catch (const Stopped& error) {
        EXPECT_STREQ(error.what(),
                     "Paused. Resume Express exports to continue without repeating completed "
                     "exports.");
    }
    EXPECT_TRUE(fs::is_regular_file(folder_of(1, "Poster") / "editable.psd"));
    EXPECT_FALSE(fs::exists(folder_of(1, "Poster") / "preview.png"));
    EXPECT_EQ(logged_starting("Batch finished"), 0);
    EXPECT_FALSE(fs::exists(dest_.path / ".adobe-backup" / "failures.csv"));
    // Both the hook and the flag must be reset. The resumed run announces the PNG export again,
    // and the old hook would pause it a second time.
    on_line_ = nullptr;
    stop_.clear();
    run(from);
    EXPECT_TRUE(
        logged("Batch finished: 3 exports saved, 0 failed, 0 projects skipped, 0 "
               "unavailable."));
    EXPECT_TRUE(fs::is_regular_file(folder_of(1, "Poster") / "preview.png"));
}

// A pause raised while the editor loads, or while an export is prepared, is not waited out:
// the run ends paused long before the page's limit, and nothing is recorded as failed.
TEST_F(Exports, APauseDuringAWaitOfTheEditorEndsTheRunPromptly) {
    Json tree = editor_tree();
    // Item 1 is Half, whose export now takes two minutes to prepare; item 2 is Nothing, whose
    // editor never finishes loading. One covers a wait during an export, the other a wait during
    // opening.
    tree["items"][1]["express"]["faults"] = {{"render_ms", 120000}};
    tree["items"][2]["express"]["faults"] = {{"editor_never_loads", true}};
    exporter_.reset();
    browser_.reset();
    sim_ = std::make_unique<testing::Simulator>(tree, "express");
    browser_ = std::make_unique<testing::HeadlessBrowser>(*sim_);
    make_exporter();
    const struct {
        int project;
        const char* line;  // the pause comes a moment after it
    } cases[] = {{2, "Exporting PNG: Half"}, {3, "[1/1] Nothing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const TempFolder dest("express-paused");
        const fs::path from = source({c.project});
        // From the second case on, the flag is still set by the case before and would pause this
        // run too early.
        stop_.clear();
        std::thread pauser;
        std::chrono::steady_clock::time_point asked{};
        on_line_ = [&](const std::string& line) {
            if (line != c.line) return;
            pauser = std::thread([&] {
                // Gives the run time to enter the wait, so that the pause has to interrupt it and
                // is not noticed at a check before it.
                std::this_thread::sleep_for(1500ms);
                asked = std::chrono::steady_clock::now();
                stop_.set();
            });
        };
        bool paused = false;
        try {
            lines_.clear();
            exporter_->run(from, dest.path);
        } catch (const Stopped&) {
            paused = true;
        }
        // Taken before the join so that waiting for the thread is not counted. The join must come
        // before asked is read, because the other thread writes it without a lock.
        const auto ended = std::chrono::steady_clock::now();
        if (pauser.joinable()) pauser.join();
        on_line_ = nullptr;
        EXPECT_TRUE(paused);
        // A wait that was run to its end would take the whole EDITOR limit; a third of it leaves
        // room for a slow machine and still tells the two apart.
        EXPECT_LT(ended - asked, express_pace::EDITOR / 3);
        EXPECT_EQ(logged_starting("FAILED"), 0);
        EXPECT_FALSE(fs::exists(dest.path / ".adobe-backup" / "failures.csv"));
    }
    stop_.clear();
}

// Once an export's file arrives, a pause waits for its install: the file is kept and recorded,
// and the run ends before the next project.
TEST_F(Exports, APauseWhileTheFileArrivesKeepsThatExport) {
    Json tree = editor_tree();
    tree["items"][1]["express"]["faults"] = {{"slow_ms", 6000}};
    exporter_.reset();
    browser_.reset();
    sim_ = std::make_unique<testing::Simulator>(tree, "express");
    browser_ = std::make_unique<testing::HeadlessBrowser>(*sim_);
    make_exporter();
    std::thread pauser;
    on_line_ = [&](const std::string& line) {
        if (line != "Exporting PNG: Half") return;
        // The export renders for 300 ms, then its file takes 6 s to arrive.
        pauser = std::thread([&] {
            // At 2.5 s the rendering is over and the file, which needs until about 6.3 s, is still
            // arriving. A much shorter delay would pause the rendering instead, which drops the
            // export.
            std::this_thread::sleep_for(2500ms);
            stop_.set();
        });
    };
    bool paused = false;
    try {
        // Half offers a PNG and a PDF, and by default the PDF is planned only without a PNG, so
        // the one export finishes the project. Carousel is there to show that the next project is
        // not begun.
        run(source({2, 4}));
    } catch (const Stopped&) {
        paused = true;
    }
    if (pauser.joinable()) pauser.join();
    on_line_ = nullptr;
    stop_.clear();
    EXPECT_TRUE(paused);
    EXPECT_TRUE(fs::is_regular_file(folder_of(2, "Half") / "preview.png"));
    EXPECT_FALSE(fs::exists(folder_of(4, "Carousel")));
    EXPECT_EQ(logged_starting("FAILED"), 0);
    EXPECT_TRUE(fs::is_empty(dest_.path / ".adobe-backup" / "staging"));
}

TEST_F(Exports, LosingTheSignInEndsTheRunWithoutRecordingAFailure) {
    sim_->control({{"sign_out", true}});
    try {
        run(source({1}));
        ADD_FAILURE() << "the run went on without a session";
    } catch (const SignInRequired& error) {
        EXPECT_STREQ(error.what(),
                     "Sign into Adobe Express in the exporter’s Edge window, then resume.");
    }
    EXPECT_FALSE(fs::exists(dest_.path / ".adobe-backup" / "failures.csv"));
}

// A session that ends between two exports, or a browser closed in the middle of a project, is
// no failure of the project: the run stops, nothing is recorded as failed, and the same run
// finishes the project later.
TEST_F(Exports, ASessionOrBrowserLostMidProjectRecordsNoFailure) {
    struct Case {
        const char* what;
        Json session;
    } cases[] = {{"signed out", {{"sign_out_after_exports", 1}}},
                 {"browser closed", Json::object()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json tree = editor_tree();
        tree["session"].update(c.session);
        exporter_.reset();
        browser_.reset();
        sim_ = std::make_unique<testing::Simulator>(tree, "express");
        browser_ = std::make_unique<testing::HeadlessBrowser>(*sim_);
        make_exporter();
        const TempFolder dest("express-lost");
        const bool close = c.session.empty();
        on_line_ = [&](const std::string& line) {
            // The PSD is saved by then, so the loss falls between two kinds of one project. In the
            // other case the simulator signs out after one export, at the same place.
            if (close && line == "Exporting PNG: Poster") exporter_->page.close();
        };
        bool stopped = false;
        try {
            lines_.clear();
            exporter_->run(source({1}, Json::array({"psd", "png", "pdf"})), dest.path);
        } catch (const SignInRequired&) {
            // Each handler accepts only the error that belongs to its case; the other error leaves
            // stopped false and fails the test.
            stopped = !close;
        } catch (const std::runtime_error& error) {
            stopped = close && std::string(error.what()) ==
                                   "The browser was closed. Reopen Adobe and resume; completed "
                                   "exports are kept.";
        }
        on_line_ = nullptr;
        EXPECT_TRUE(stopped);
        EXPECT_EQ(logged_starting("FAILED"), 0);
        EXPECT_FALSE(fs::exists(dest.path / ".adobe-backup" / "failures.csv"));
        EXPECT_TRUE(fs::is_regular_file(
            dest.path / project_folder({{"id", project_id(1)}, {"name", "Poster"}}) /
            "editable.psd"));
    }
}

// A queue edited by hand or by another program: an address off the editor's site never
// reaches the signed-in browser (here one that would sign the person out), and a folder that
// is not a plain folder name never leads a write outside the destination. Each such entry is
// refused as a failure of its project, and the run goes on.
TEST_F(Exports, AnEditedQueueEntryIsRefusedWithoutNavigatingOrWritingOutside) {
    const TempFolder work("express-edited");
    // Two levels below the temporary folder, so that "../../OUT2" leads from here to OUT2 directly
    // inside it. An escaped write would therefore still land where the scan at the end looks.
    const fs::path dest = work.path / "backups" / "express";
    struct Case {
        int project;
        const char* key;
        std::string value;
        const char* name;
        const char* message;
    } cases[] = {
        {1, "folder", path_text(work.path / "OUT"), "Poster",
         "Queue contains an unexpected folder name."},
        {2, "folder", "../../OUT2", "Half", "Queue contains an unexpected folder name."},
        {3, "url", "https://auth.services.adobe.com/signout", "Nothing",
         "Queue contains an unexpected page address."},
        {4, "url", "http://" + std::string(EXPRESS_HOST) + "/id/" + project_id(4), "Carousel",
         "Queue contains an unexpected page address."},
        // The browser reads the host before the backslash.
        {5, "url", "https://evil\\@" + std::string(EXPRESS_HOST) + "/id/" + project_id(5), "Bad",
         "Queue contains an unexpected page address."},
        {6, "url",
         "https://" + std::string(FILES_HOST) + "\\@" + std::string(EXPRESS_HOST) + "/id/" +
             project_id(6),
         "Broken", "Queue contains an unexpected page address."},
        {7, "url", "https://" + std::string(EXPRESS_HOST) + "/id/" + project_id(7) + "\t", " ",
         "Queue contains an unexpected page address."},
    };
    const fs::path from = source({1, 2, 3, 4, 5, 6, 7});
    // A regular queue is built first and then altered, so the run finds one that is valid but for
    // one field of each project. Projects stand in the order of the source, which is why project 1
    // is at index 0.
    Json queue = make_queue(from, dest);
    for (const auto& c : cases)
        queue["projects"][c.project - 1][c.key] = c.value;
    write_text_file(express_queue_path(from, dest), dump_state(queue));

    lines_.clear();
    try {
        exporter_->run(from, dest);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the run stopped: " << error.what();
    }
    EXPECT_EQ(logged_starting("Opened: "), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(logged(std::string("FAILED — logged and moving on: ") + c.name +
                           " [project]: " + c.message));
    }
    EXPECT_TRUE(
        logged("Batch finished: 0 exports saved, 7 failed, 0 projects skipped, 0 "
               "unavailable."));
    EXPECT_EQ(sim_->state()["sign_outs"], 0);
    EXPECT_EQ(exporter_->page.url().rfind(EXPRESS_HOME, 0), 0u) << exporter_->page.url();
    // No file was written beside or above the destination, nor inside it but the state.
    std::string written;
    for (const auto& entry : fs::recursive_directory_iterator(work.path)) {
        // Taken relative to the destination, the first part tells where a file lies: ".." for one
        // outside, ".adobe-backup" for the state files, which are allowed. The paths are collected
        // so that a failure names them.
        const fs::path relative = entry.path().lexically_relative(dest);
        if (entry.is_regular_file() && *relative.begin() != ".adobe-backup") {
            written += path_text(relative) + "\n";
        }
    }
    EXPECT_EQ(written, "");
}

// A project whose folder name is longer than a safe name may be keeps its record and its
// exports in one folder.
TEST_F(Exports, AProjectWithTheLongestNameKeepsItsRecordBesideItsExports) {
    run(source({8}, Json::array({"png"})));
    EXPECT_TRUE(
        logged("Batch finished: 1 exports saved, 0 failed, 0 projects skipped, 0 "
               "unavailable."));
    // Looks at what is on disk instead of asking folder_of. Were the record and the exports to
    // shorten the 240-byte name differently, there would be two folders here.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(dest_.path)) {
        if (entry.path().filename() != ".adobe-backup") folders.push_back(entry.path());
    }
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "project.json"));
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "preview.png"));
}

TEST_F(Exports, ATestRunOpensAtMostFiveProjectsAndSkipsFinishedOnesWithoutCounting) {
    const fs::path from = source({2, 1, 3, 4, 5}, Json::array({"png"}));
    run(from, 2);
    EXPECT_EQ(logged_starting("Opened: "), 2);
    // Half and Poster were finished by the first run and do not use up the limit of 2, so this run
    // still opens two projects. The counter gives the place in the whole list: Nothing is the
    // third of 5.
    run(from, 2);
    EXPECT_EQ(lines_[1], "[3/5] Nothing");
    EXPECT_EQ(logged_starting("Opened: "), 2);
}

}  // namespace
}  // namespace kestrabel
