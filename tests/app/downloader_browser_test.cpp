// The single-phase window against the simulated cloud in Debian's Chromium: the user closes
// the browser window, presses "3  Test 5 files", and is told to reopen Adobe, which works.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/downloader.h"
#include "common/paths.h"
#include "qt_application.h"
#include "support/workflow_worker.h"
#include "temp_folder.h"

namespace kestrabel::downloader {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seeds the simulated cloud: the account is already signed in and holds two files, so no test has
// to act out a sign-in before using the window.
const Json TREE = {{"session", {{"signed_in", true}, {"view", "list"}}},
                   {"items", {{{"name", "a.png"}}, {{"name", "b.pdf"}}}}};

// Builds the real downloader worker around a local Chromium. The base is written with a leading
// `::` because a plain `testing` inside this namespace finds kestrabel::testing first.
class DownloaderBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        kestrabel::testing::application();
        // A skip returns from SetUp with app_ and root_ still null, yet gtest runs TearDown all
        // the same; that is why TearDown tests app_ before it prints the log.
        if (!kestrabel::testing::chromium_installed())
            GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<kestrabel::testing::Simulator>(TREE, "downloader-window");
        set_env("KESTRABEL_BROWSER_ARGS", Json(sim_->browser_args()).dump());
        DownloaderOptions options;
        options.headless = true;
        // The requested name is ignored, so whichever browser the worker asks for, it gets the
        // test's Chromium.
        options.resolve = [](const std::string&) { return fs::path(kestrabel::testing::CHROMIUM); };
        WorkerSetup worker = downloader_setup(options);
        // What the user does in the browser: closing its only window.
        worker.actions["close-window"] = [](const WorkerCommand&, WorkerSession& session,
                                            const WorkerContext&) {
            // Runs as a worker action because the page is reached through the WorkerSession that
            // actions receive. It reports nothing back, so the window goes on believing the
            // browser is open.
            files_page(session).page.close();
        };
        root_ = std::make_unique<QWidget>();
        app_ = std::make_unique<App>(root_.get(), here_.path, Dialogs{}, std::move(worker));
        app_->widgets().destination->setText(QString::fromStdString(path_text(here_.path)));
    }
    void TearDown() override {
        // The log has to be read before the reset below destroys the widgets that hold it.
        if (HasFailure() && app_) std::cerr << app_->widgets().output->toPlainText().toStdString();
        // The App was built on a raw pointer to root_, so it goes first.
        app_.reset();
        root_.reset();
        unset_env("KESTRABEL_BROWSER_ARGS");
    }
    bool wait_for(const std::function<bool()>& condition) {
        return testing::pump_until(*app_, condition, 120s, 10ms);
    }
    // Presses a button as a user would and waits for the command to end. False means the button
    // was disabled, the click started nothing, or the work outlasted the time limit.
    bool press(QPushButton* button) {
        if (!button->isEnabled()) return false;
        button->click();
        // Busy is read before any event is pumped: a click that was refused leaves the window
        // idle, and the wait alone would mistake that for a finished command.
        return app_->busy() && wait_for([&] { return !app_->busy(); });
    }
    QStringList log_lines() const {
        return app_->widgets().output->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    std::unique_ptr<kestrabel::testing::Simulator> sim_;
    TempFolder here_{"downloader-window"};
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<App> app_;
};

TEST_F(DownloaderBrowser, ClosingTheBrowserThenTestingSaysSoAndOpenWorksAgain) {
    const App::Widgets& w = app_->widgets();
    ASSERT_TRUE(press(w.open_button));
    ASSERT_TRUE(app_->browser_open());
    EXPECT_EQ(log_lines().last(), "Sign into Adobe in Edge. Then choose Scan current folder here.");
    EXPECT_FALSE(w.open_button->isEnabled());

    // Submitted by name, since no button carries this command.
    app_->submit("close-window");
    ASSERT_TRUE(wait_for([&] { return !app_->busy(); }));
    // This press also proves that the test button was still enabled after the page had gone; only
    // a command that fails reveals the loss.
    ASSERT_TRUE(press(w.test_button));
    const QStringList lines = log_lines();
    // Guards the index below, which would be negative with fewer than two lines.
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[lines.size() - 2].startsWith("Could not finish: "))
        << lines.join("\n").toStdString();
    EXPECT_EQ(lines.last(), "The browser was closed. Reopen Adobe to continue.");
    EXPECT_FALSE(app_->browser_open());
    EXPECT_TRUE(w.open_button->isEnabled());
    EXPECT_FALSE(w.test_button->isEnabled());

    // The same App must be able to start a second browser after losing the first.
    ASSERT_TRUE(press(w.open_button));
    EXPECT_TRUE(app_->browser_open());
    EXPECT_EQ(log_lines().last(), "Sign into Adobe in Edge. Then choose Scan current folder here.");
}

TEST_F(DownloaderBrowser, ClosingTheWindowClosesTheBrowserAndLeavesNoProfileBehind) {
    // A temporary folder of this test's own: only this browser's profile appears there.
    const fs::path temporary = here_.path / "tmp";
    fs::create_directories(temporary);
    // Has to be set before the open button is pressed, so that the profile is created in the
    // watched folder.
    set_env("TMPDIR", path_text(temporary));
    const App::Widgets& w = app_->widgets();
    ASSERT_TRUE(press(w.open_button));
    ASSERT_TRUE(app_->browser_open());
    // Lists the folder afresh on each call, and the prefix keeps other temporary entries out of
    // the count.
    const auto profiles = [&temporary] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temporary)) {
            if (entry.path().filename().string().starts_with("kestrabel-browser-"))
                found.push_back(entry.path());
        }
        return found;
    };
    EXPECT_EQ(profiles().size(), 1u);
    // Without this the window would be invisible from the start and the wait for it to disappear
    // would succeed at once.
    root_->show();
    root_->close();  // the window manager's close request
    EXPECT_TRUE(wait_for([&] { return !root_->isVisible(); }));
    EXPECT_TRUE(w.output->toPlainText().contains("Closing the browser…"));
    // Checked as soon as the window has vanished, so the profile must be removed before the window
    // hides, not some time later.
    EXPECT_TRUE(profiles().empty()) << "the profile holds the Adobe sign-in";
    unset_env("TMPDIR");
}

}  // namespace
}  // namespace kestrabel::downloader
