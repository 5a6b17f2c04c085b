// The single-phase window with stand-in workers: its layout and texts, which buttons it
// offers when, what it refuses, what it saves and posts, "--open", and closing.
#include "app/downloader.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "qt_application.h"
#include "temp_folder.h"

namespace kestrabel::downloader {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kestrabel::testing::application;

// Dialog results and worker commands in one place. The dialog members are used on the test's
// thread, while posted is filled on the worker's thread, hence the mutex; it guards posted alone.
struct Recorded {
    std::vector<std::pair<QString, QString>> errors;
    QString next_folder;
    std::mutex mutex;
    std::vector<WorkerCommand> posted;  // what reached the worker's actions
};

// The callbacks hold a reference to recorded, so it must outlive the window that receives these
// dialogs.
Dialogs recording_dialogs(Recorded& recorded) {
    Dialogs dialogs;
    dialogs.error = [&recorded](QWidget*, const QString& title, const QString& text) {
        recorded.errors.emplace_back(title, text);
    };
    // A copy of the callback above, so warnings land in errors too. Assigned before error is set,
    // it would be an empty function.
    dialogs.warning = dialogs.error;
    // next_folder is read when the dialog is asked for, so a test can change the answer between
    // two calls. Empty text stands for a cancelled dialog.
    dialogs.choose_folder = [&recorded](QWidget*, const QString&) { return recorded.next_folder; };
    dialogs.open_external = [](const QString&) { return true; };
    return dialogs;
}

// Each test keeps its App in a local variable, which is destroyed before the fixture's members.
// The recorder and the root widget, which the App uses through a reference and a raw pointer,
// therefore outlive it.
class DownloaderWindow : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is constructed.
    void SetUp() override { application(); }

    // A worker with the window's own wording whose every command is recorded, then runs
    // `also` when given.
    WorkerSetup recording_worker(WorkerAction also = {}) {
        WorkerSetup worker;
        worker.wording = downloader_setup().wording;
        for (const char* command : {"open", "scan", "test", "download", "retry"}) {
            // also is captured by copy because the actions outlive this call. The inner command
            // parameter hides the loop's command, which serves as the key here.
            worker.actions[command] = [this, also](const WorkerCommand& command,
                                                   WorkerSession& session,
                                                   const WorkerContext& context) {
                {
                    // The lock ends with this inner block, before also runs. An action that waits
                    // for the test would otherwise hold the mutex and block posted_count().
                    std::lock_guard lock(recorded.mutex);
                    recorded.posted.push_back(command);
                }
                // An empty std::function tests false; calling it would throw
                // std::bad_function_call.
                if (also) also(command, session, context);
            };
        }
        return worker;
    }
    std::unique_ptr<App> make(WorkerSetup worker) {
        // Replaces the previous root widget, so an App from an earlier call must already be gone,
        // as it would be left with a dangling pointer.
        root = std::make_unique<QWidget>();
        return std::make_unique<App>(root.get(), here, recording_dialogs(recorded),
                                     std::move(worker));
    }
    std::size_t posted_count() {
        std::lock_guard lock(recorded.mutex);
        return recorded.posted.size();
    }
    // Pumps events until the condition holds or 10 s pass.
    bool wait_for(const std::function<bool()>& condition, App& app) {
        return testing::pump_until(app, condition, 10s);
    }
    bool logged(App& app, const QString& line) {
        // Searches the whole log, so text written before this call counts as well. A line that can
        // occur twice needs another check.
        return wait_for([&] { return app.widgets().output->toPlainText().contains(line); }, app);
    }
    void set_destination(App& app, const std::string& text) {
        app.widgets().destination->setText(QString::fromStdString(text));
    }

    // Members are initialised in the order of declaration: temp_ has to stand before here, which
    // copies its path.
    TempFolder temp_{"downloader"};
    fs::path here = temp_.path;
    Recorded recorded;
    std::unique_ptr<QWidget> root;
};

TEST_F(DownloaderWindow, FirstStartShowsItsTitleControlsAndTheDefaultDestination) {
    auto app = make(recording_worker());
    const auto& w = app->widgets();
    EXPECT_EQ(root->windowTitle(), "Dornicle — Skip errors");
    // Where the screen has room (this offscreen one is small): 850 by 650 at least, with the
    // log showing fifteen lines, and never less than 720 by 560.
    EXPECT_EQ(app->sizes().first.width(), 850);
    EXPECT_GE(app->sizes().first.height(), 650);
    // expandedTo takes the larger value of each dimension. If least were 760 by 500, the minimum
    // would be 760 by 560.
    EXPECT_EQ(app->sizes().minimum, QSize(720, 560).expandedTo(app->sizes().least));
    root->setMinimumSize(app->sizes().minimum);
    root->resize(app->sizes().first);
    root->show();
    // Lets the layout run; widths and heights read before this would not yet be those of the shown
    // window.
    QApplication::processEvents();
    const int line = QFontMetrics(w.output->font()).lineSpacing();
    // Integer division drops a line that is partly visible: a viewport of 299 pixels with 20-pixel
    // lines counts as 14 and fails.
    EXPECT_GE(w.output->viewport()->height() / line, 15);
    // The bar runs across the window, as wide as the log under it.
    EXPECT_EQ(w.progress.bar->width(), w.output->width());
    // At most 20 pixels of margin on either side, so at least 810 of the 850.
    EXPECT_GE(w.progress.bar->width(), 850 - 2 * 20);
    EXPECT_EQ(w.destination->text().toStdString(), path_text(here / "Downloads"));
    EXPECT_EQ(w.browse->text(), "Choose folder…");
    EXPECT_EQ(w.open_button->text(), "1  Open Adobe");
    EXPECT_EQ(w.scan_button->text(), "2  Scan current folder");
    EXPECT_EQ(w.recursive_box->text(), "Include subfolders");
    EXPECT_TRUE(w.recursive_box->isChecked());
    EXPECT_EQ(w.test_button->text(), "3  Test 5 files");
    EXPECT_EQ(w.all_button->text(), "Download / Resume saved queue");
    EXPECT_EQ(w.retry_button->text(), "Retry failed files");
    EXPECT_EQ(w.pause_button->text(), "Pause");
    EXPECT_EQ(w.status->text(), "Choose a folder, then open Adobe.");
    EXPECT_TRUE(w.output->isReadOnly());

    std::vector<QString> labels;
    // findChildren searches all levels below root, so the check does not depend on how the labels
    // are nested or ordered.
    for (const QLabel* label : root->findChildren<QLabel*>())
        labels.push_back(label->text());
    for (const char* text :
         {"Dornicle — Skip errors", "Download editable files through Adobe’s own Download action.",
          "Save files to:",
          "1. Open Adobe and sign in in the new Edge window.\n2. Open Your files or the folder "
          "you want; scan it.\n3. Test 5 files, then download the rest. Keep Edge open.",
          "Existing files are preserved. Unsupported exports are listed in "
          ".adobe-backup/unsupported.csv."}) {
        EXPECT_NE(std::find(labels.begin(), labels.end(), QString(text)), labels.end()) << text;
    }
}

// The enabled states in the three situations the window can be in.
TEST_F(DownloaderWindow, ButtonsFollowBusyAndTheOpenBrowser) {
    // Written by the test and read on the worker's thread, so it must be atomic. Declared before
    // app, it also outlives the window.
    std::atomic<bool> release{false};
    auto app = make(recording_worker(
        [&](const WorkerCommand& command, WorkerSession&, const WorkerContext& context) {
            // This event is what tells the window that the browser is open; the open command
            // finishing is not enough. It takes effect while wait_for pumps events.
            if (command.command == "open") context.events.put(OpenedEvent{true});
            // Holds the scan until the test releases it, so the busy state can be examined without
            // a race.
            if (command.command == "scan") {
                while (!release)
                    std::this_thread::sleep_for(5ms);
            }
        }));
    const auto& w = app->widgets();
    const std::vector<QWidget*> controls = {w.browse,       w.recursive_box, w.open_button,
                                            w.scan_button,  w.test_button,   w.all_button,
                                            w.retry_button, w.pause_button,  w.destination};
    // Returns the enabled controls in the order of the controls list. The expected lists must keep
    // that order, as vectors compare element by element.
    const auto enabled = [&] {
        std::vector<QWidget*> on;
        for (QWidget* control : controls)
            if (control->isEnabled()) on.push_back(control);
        return on;
    };
    set_destination(*app, path_text(here / "Files"));
    EXPECT_EQ(enabled(),
              (std::vector<QWidget*>{w.browse, w.recursive_box, w.open_button, w.destination}))
        << "idle, no browser";

    app->submit("open");
    ASSERT_TRUE(wait_for([&] { return !app->busy(); }, *app));
    EXPECT_TRUE(app->browser_open());
    EXPECT_EQ(enabled(),
              (std::vector<QWidget*>{w.browse, w.recursive_box, w.scan_button, w.test_button,
                                     w.all_button, w.retry_button, w.destination}))
        << "idle, browser open";

    app->submit("scan");
    // Checked without pumping events first: submit itself has to switch the controls before it
    // returns. The destination stays editable while busy.
    EXPECT_EQ(enabled(), (std::vector<QWidget*>{w.pause_button, w.destination})) << "busy";
    EXPECT_EQ(w.status->text(), "Working…");
    // A QProgressBar whose minimum and maximum are both 0 shows a moving busy indicator instead of
    // a share.
    EXPECT_EQ(w.progress.bar->maximum(), 0) << "the bar animates while busy";
    // The checks since the submit are EXPECTs for a reason: a failed ASSERT would leave the test
    // with the scan still waiting for this flag.
    release = true;
    ASSERT_TRUE(wait_for([&] { return !app->busy(); }, *app));
    EXPECT_NE(w.progress.bar->maximum(), 0) << "and stops at done";
}

TEST_F(DownloaderWindow, ARelativeDestinationIsRefusedForEveryCommandAndNothingIsPosted) {
    auto app = make(recording_worker());
    for (const std::string text : {"Downloads", "", "./Downloads", "Adobe/Backup"}) {
        for (const char* command : {"open", "scan", "test"}) {
            SCOPED_TRACE(text + " / " + command);
            // Cleared for each of the twelve combinations, so that a count of one means this
            // submit reported exactly one error.
            recorded.errors.clear();
            set_destination(*app, text);
            app->submit(command);
            // ASSERT, because the next lines index the first entry.
            ASSERT_EQ(recorded.errors.size(), 1u);
            EXPECT_EQ(recorded.errors[0].first, "Destination");
            EXPECT_EQ(recorded.errors[0].second, "Choose a full local folder path.");
            EXPECT_FALSE(app->busy());
        }
    }
    // An accepted command afterwards is the first thing the worker sees.
    set_destination(*app, path_text(here / "Files"));
    app->submit("open");
    ASSERT_TRUE(wait_for([&] { return !app->busy(); }, *app));
    // The worker runs on its own thread, so a count taken straight after a refusal could miss a
    // late command. Once this accepted one is done, a count of one shows that none of the twelve
    // got through.
    EXPECT_EQ(posted_count(), 1u);
    EXPECT_EQ(recorded.posted[0].command, "open");
}

TEST_F(DownloaderWindow, ASubmitSavesTheExpandedDestinationAndPostsItWithTheSubfolderChoice) {
    // HOME is replaced for the length of the submit, since that is when "~" is expanded.
    const std::optional<std::string> home = env_text("HOME");
    set_env("HOME", path_text(here / "home"));
    auto app = make(recording_worker());
    set_destination(*app, "~/Adobe Ünïcode");
    app->widgets().recursive_box->setChecked(false);
    app->submit("scan");
    // Put back before the first ASSERT, which could leave the test early with HOME still changed.
    if (home) set_env("HOME", *home);
    ASSERT_TRUE(wait_for([&] { return !app->busy(); }, *app));

    const fs::path expected = here / "home" / "Adobe Ünïcode";
    // dump() escapes the folder as JSON and adds quotes. Dropping the last character removes the
    // closing quote, so "/tmp/x/home" can be continued with the rest of the path.
    const std::string escaped = Json(path_text(here / "home")).dump();
    EXPECT_EQ(read_text_file(app->settings_file()),
              "{\n  \"destination\": " + escaped.substr(0, escaped.size() - 1) +
                  "/Adobe \\u00dcn\\u00efcode\"\n}");
    ASSERT_EQ(posted_count(), 1u);
    EXPECT_EQ(recorded.posted[0].command, "scan");
    EXPECT_EQ(recorded.posted[0].regular, expected);
    EXPECT_FALSE(recorded.posted[0].include_subfolders);
}

TEST_F(DownloaderWindow, TheSavedDestinationIsReadBackAndAnythingElseFallsBackToTheDefault) {
    const std::string fallback = path_text(here / "Downloads");
    struct Case {
        const char* name;
        // nullopt means that no settings file is written, which differs from a file with unusable
        // content.
        std::optional<std::string> file;
        std::string expected;
    };
    const Case cases[] = {
        {"saved", R"({"destination": "/srv/Adobe \u00dc"})", "/srv/Adobe Ü"},
        {"no file", std::nullopt, fallback},
        {"not JSON", "{\"destination\": ", fallback},
        {"not an object", R"(["/srv/Adobe"])", fallback},
        {"empty destination", R"({"destination": ""})", fallback},
        {"destination not text", R"({"destination": 7})", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous case, which the "no file" case would otherwise read.
        // Removing a file that does not exist is not an error.
        fs::remove(here / "settings.json");
        if (c.file) write_text_file(here / "settings.json", *c.file);
        EXPECT_EQ(saved_destination(here), c.expected);
        auto app = make(recording_worker());
        EXPECT_EQ(app->widgets().destination->text().toStdString(), c.expected);
    }
}

TEST_F(DownloaderWindow, OpenRequestedAtStartPressesOpenHalfASecondLater) {
    auto app = make(recording_worker());
    set_destination(*app, path_text(here / "Files"));
    // Taken before the delay is started, so the measured time cannot come out shorter than the
    // delay itself.
    const auto built = std::chrono::steady_clock::now();
    open_soon(*app, root.get());
    QApplication::processEvents();
    EXPECT_FALSE(app->busy());
    EXPECT_FALSE(fs::exists(app->settings_file())) << "nothing happens at once";
    ASSERT_TRUE(wait_for([&] { return posted_count() == 1; }, *app));
    // 50 ms below the nominal half second, as a timer may fire slightly early. There is no upper
    // limit other than the 10 s of wait_for, so a slow machine passes.
    EXPECT_GE(std::chrono::steady_clock::now() - built, 450ms);
    EXPECT_EQ(recorded.posted[0].command, "open");
    // The delayed press runs on this thread while events are pumped. By the time the wait returns,
    // submit has finished and the file is written.
    EXPECT_EQ(read_json_file(app->settings_file())["destination"], path_text(here / "Files"));

    char program[] = "kestrabel-downloader", open[] = "--open", other[] = "--other";
    // Laid out like the arguments of main: the program first, a closing null pointer that the
    // count of 2 leaves out.
    char* with[] = {program, open, nullptr};
    char* without[] = {program, other, nullptr};
    EXPECT_TRUE(open_requested(2, with));
    EXPECT_FALSE(open_requested(2, without));
}

TEST_F(DownloaderWindow, ClosingWhileBusyPausesAndTheNextCloseAfterDoneEndsTheWindow) {
    std::atomic<bool> saw_stop{false};
    auto app = make(
        recording_worker([&](const WorkerCommand&, WorkerSession&, const WorkerContext& context) {
            // Runs until the window asks for a stop, so the operation cannot end before the close
            // request has been tested.
            while (!context.stop.is_set())
                std::this_thread::sleep_for(5ms);
            saw_stop = true;
            // Ends the action by exception; its message is expected in the log below as a line of
            // its own.
            throw Stopped("Paused. Download / Resume continues where it stopped.");
        }));
    set_destination(*app, path_text(here / "Files"));
    root->show();
    app->submit("download");
    ASSERT_TRUE(app->busy());
    // The first close turns into a pause request. Visibility and status are checked before any
    // events are pumped, so both must be settled when close() returns.
    root->close();  // the window manager's close request
    EXPECT_TRUE(root->isVisible()) << "a busy window stays open";
    EXPECT_EQ(app->widgets().status->text(), "Pausing after the current file finishes…");
    ASSERT_TRUE(logged(*app, "Pause requested. Close again after the current operation finishes."));
    ASSERT_TRUE(wait_for([&] { return !app->busy(); }, *app));
    EXPECT_TRUE(saw_stop);
    EXPECT_TRUE(logged(*app, "\nPaused. Download / Resume continues where it stopped.\n"));
    EXPECT_TRUE(root->isVisible());
    root->close();
    EXPECT_TRUE(wait_for([&] { return !root->isVisible(); }, *app)) << "idle close ends it";
}

// After a start failure no command is carried out; one pressed before the window heard of
// the failure must not keep it busy and unclosable.
TEST_F(DownloaderWindow, AfterAStartFailureTheWindowIsNotLeftBusyAndCloses) {
    WorkerSetup worker = recording_worker();
    // Fails on the worker's thread, so the window learns of it only when it next polls. Set before
    // make, which takes the setup over.
    worker.start = [](WorkerSession&) { throw std::runtime_error("no driver"); };
    auto app = make(std::move(worker));
    set_destination(*app, path_text(here / "Files"));
    root->show();
    // Accepted and marked busy although the worker has already failed or is about to; handling the
    // failure must clear that state again.
    app->submit("open");  // the failure has not been polled yet
    EXPECT_TRUE(app->busy());
    ASSERT_TRUE(logged(*app, "Could not start: no driver"));
    ASSERT_TRUE(wait_for([&] { return !app->worker_running(); }, *app));
    EXPECT_FALSE(app->busy());
    // By now the failure is known, so submit must leave the window idle instead of waiting for an
    // answer.
    app->submit("scan");
    EXPECT_FALSE(app->busy()) << "a command nobody answers must not make the window busy";
    EXPECT_EQ(posted_count(), 0u);
    root->close();
    EXPECT_TRUE(wait_for([&] { return !root->isVisible(); }, *app));
}

TEST_F(DownloaderWindow, ChooseReplacesTheDestinationOnlyWhenAFolderWasChosen) {
    auto app = make(recording_worker());
    recorded.next_folder = "/srv/chosen";
    app->choose();
    EXPECT_EQ(app->widgets().destination->text(), "/srv/chosen");
    // An empty answer, as from a cancelled dialog, must leave the earlier choice in place.
    recorded.next_folder = "";
    app->choose();
    EXPECT_EQ(app->widgets().destination->text(), "/srv/chosen");
}

}  // namespace
}  // namespace kestrabel::downloader
