// The main window through a long run against the simulated cloud: a 1,000-file account
// scanned and then downloading, as a person would watch it, with a picture of each.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <iostream>

#include "app/backup_app.h"
#include "app/selection_ui.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "pictures.h"
#include "qt_application.h"
#include "support/workflow_worker.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Four folders of 250 small files each.
Json thousand_files() {
    // 4 folders of 250 files make 1,000 items. With the top folder that holds them, a scan visits
    // 5 folders; the tests below rely on both totals.
    Json folders = Json::array();
    for (int f = 0; f < 4; ++f) {
        Json files = Json::array();
        for (int i = 0; i < 250; ++i) {
            // The folder index is part of the name, so names are unique across the account, from
            // photo-0-0.png to photo-3-249.png.
            files.push_back(
                {{"name", "photo-" + std::to_string(f) + "-" + std::to_string(i) + ".png"},
                 {"size", 2000},
                 {"modified", "Mar 5, 2024"}});
        }
        folders.push_back({{"name", "Shoot " + std::to_string(f + 1)},
                           {"modified", "Mar 5, 2024"},
                           {"items", files}});
    }
    return {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", folders}};
}

using testing::save_picture;

class MainWindowBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        // A skip in SetUp leaves out the test body, but TearDown still runs, with app_ and root_
        // null.
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<testing::Simulator>(thousand_files(), "main-window");
        // Set before the window exists, so that the browser it opens later is started with the
        // simulator's arguments.
        set_env("KESTRABEL_BROWSER_ARGS", Json(sim_->browser_args()).dump());
        // Written before the window is built. The type list holds png, the type of all simulated
        // files, so the review covers the full thousand.
        write_text_file(here_.path / SETTINGS_FILE,
                        Json{{"criteria", {{"months", 0}, {"types", {"png"}}}}}.dump());
        root_ = std::make_unique<QWidget>();
        app_ = std::make_unique<BackupApp>(root_.get(), here_.path, Dialogs{},
                                           workflow_setup(testing::WorkflowWorker::options()));
        app_->widgets().regular_entry->setText(q(path_text(here_.path / "Files")));
        app_->widgets().express_entry->setText(q(path_text(here_.path / "Express")));
        root_->show();
    }
    void TearDown() override {
        if (HasFailure() && app_) std::cerr << app_->widgets().output->toPlainText().toStdString();
        // The window's logic goes before the widget it points to. sim_ lives until the fixture is
        // destroyed, so the simulator is still there while the app shuts down.
        app_.reset();
        root_.reset();
        unset_env("KESTRABEL_BROWSER_ARGS");
    }
    bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
        return testing::pump_until(*app_, condition, limit, 10ms);
    }
    static QString q(const std::string& text) { return QString::fromStdString(text); }
    // Reads the progress line from the label's tooltip, not from its visible text.
    std::string line() const { return app_->widgets().progress.line->toolTip().toStdString(); }
    bool idle() const { return !app_->state().busy; }

    std::unique_ptr<testing::Simulator> sim_;
    TempFolder here_{"main-window"};
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<BackupApp> app_;
};

TEST_F(MainWindowBrowser, ALongScanAndDownloadShowWhereTheyStandAndTheTimeLeft) {
    const BackupApp::Widgets& w = app_->widgets();
    app_->submit("open");
    // Being idle is not proof of success, as a failed open ends idle too; opened has to be set as
    // well.
    ASSERT_TRUE(wait_for([&] { return idle() && app_->state().opened; }));

    app_->submit("review");
    // Seen once the first subfolder is under way.
    ASSERT_TRUE(wait_for([&] {
        // The top folder is done and its four subfolders remain: 1 + 4 = 5.
        return line().find("1 folder done, 4 to go") != std::string::npos;
    })) << line();
    // rfind with position 0 can match only at the start, so this is a prefix test. No events run
    // after the wait, so the line is still the one that satisfied it.
    EXPECT_EQ(line().rfind("Scanning · 1 folder done, 4 to go · ", 0), 0u) << line();
    EXPECT_EQ(w.progress.bar->maximum(), 0) << "a scan's total is unknown";
    save_picture(root_.get(), "main-window-scanning.png");
    ASSERT_TRUE(wait_for([&] { return idle(); }, 600s));
    // Folders and items are counted apart: the four subfolders are not among the 1,000 items.
    EXPECT_EQ(line(), "Scan finished · 5 folders · 1,000 items");

    // back() on an empty list is undefined, so the test must stop here if no review window came
    // up.
    ASSERT_FALSE(app_->selection_windows().empty());
    SelectionWindow* review = app_->selection_windows().back();
    // The selection is applied before the run is submitted, which then works through the 1,000
    // files.
    review->widgets().apply->click();
    app_->submit("run");
    // Time left is told once the pace of a few files is known.
    ASSERT_TRUE(wait_for([&] { return line().find(" left") != std::string::npos; }, 300s))
        << line();
    EXPECT_EQ(line().rfind("Phase 1 of 2 · ", 0), 0u) << line();
    EXPECT_NE(line().find(" of 1,000 files · "), std::string::npos) << line();
    EXPECT_NE(line().find(" KB saved · about "), std::string::npos) << line();
    // The number of files is known now, so the bar has a real range and its value can be compared
    // with 1,000.
    EXPECT_EQ(w.progress.bar->maximum(), 1000);
    EXPECT_GT(w.progress.bar->value(), 4);
    save_picture(root_.get(), "main-window-downloading.png");

    app_->pause();
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    // Still below the total, which shows that the pause took effect in the middle of the run.
    EXPECT_LT(w.progress.bar->value(), 1000);
    EXPECT_NE(w.progress.bar->maximum(), 0) << "the bar rests where the run paused";
    EXPECT_EQ(line().rfind("Phase 1 of 2 · ", 0), 0u) << line();
    // A paused run has no pace, so the estimate must be gone while the phase stays in the line.
    EXPECT_EQ(line().find(" left"), std::string::npos) << line();
    EXPECT_NE(line().find(" · Paused"), std::string::npos) << line();
}

}  // namespace
}  // namespace kestrabel
