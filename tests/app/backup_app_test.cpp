/*
 * Drives a real BackupApp window on the Qt event loop and checks its texts, enabled buttons, saved
 * settings, log and layout. Tests script the worker thread with lambdas that stand in for commands
 * such as "open" or "review", while dialogs go to a Recorded struct instead of the screen. A
 * command is submitted on the GUI thread, its action puts events or log lines on a queue, and the
 * window changes only as the test pumps events, so checks on a worker's results come after
 * wait_for. Later tests add saved criteria, a fixed inventory and an applied plan to follow a
 * review through to its reports.
 */
#include "app/backup_app.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/selection_ui.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "pictures.h"
#include "qt_application.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::application;

// What a button shows: "&&" is a literal ampersand, a lone "&" would mark a mnemonic.
QString shown(const QPushButton* button) {
    // A pair of ampersands shows as one, so the pairs are removed from a copy first: whatever "&"
    // is left would be a mnemonic. QString::replace changes its object in place, which is why the
    // check must not run on text itself.
    QString text = button->text();
    EXPECT_FALSE(QString(text).replace("&&", "").contains('&')) << text.toStdString();
    return text.replace("&&", "&");
}

// What the window asked of its dialogs, and the answers they give back. The dialogs hold a
// reference to it, so it has to outlive the app; the fixture owns it and each app is a local of a
// test body, which is destroyed earlier.
struct Recorded {
    std::vector<std::pair<QString, QString>> errors;
    QString next_folder;
    std::vector<QString> opened;
    bool can_open = true;
};

// Dialogs that answer at once and never block: a modal box would stop the test, as nobody is there
// to close it.
Dialogs recording_dialogs(Recorded& recorded) {
    Dialogs dialogs;
    dialogs.error = [&recorded](QWidget*, const QString& title, const QString& text) {
        recorded.errors.emplace_back(title, text);
    };
    // Warnings share the error recorder, so recorded.errors holds both kinds in the order they
    // came.
    dialogs.warning = dialogs.error;
    // next_folder is read when the dialog is called, so a test can change the answer between two
    // calls.
    dialogs.choose_folder = [&recorded](QWidget*, const QString&) { return recorded.next_folder; };
    dialogs.open_external = [&recorded](const QString& target) {
        recorded.opened.push_back(target);
        return recorded.can_open;
    };
    return dialogs;
}

// Gives each test its own temporary folder, which also holds the settings file, so nothing saved
// by one test reaches another. A test that needs saved settings writes them before calling make,
// as the app reads them at its start.
class BackupAppTest : public ::testing::Test {
protected:
    // Qt refuses to construct a widget without an application object, so this has to run before
    // make creates the root.
    void SetUp() override { application(); }

    // Builds the app in a new root widget. Assigning root destroys the widget of an earlier call,
    // so an app made earlier must already be gone, as it is in the test that makes one per loop
    // pass. With no argument the worker knows no scripted commands.
    std::unique_ptr<BackupApp> make(WorkerSetup worker = {}) {
        root = std::make_unique<QWidget>();
        return std::make_unique<BackupApp>(root.get(), here, recording_dialogs(recorded),
                                           std::move(worker));
    }
    // Pumps events until the condition holds or 10 s pass.
    bool wait_for(const std::function<bool()>& condition, BackupApp& app) {
        // Returns false on a timeout instead of failing, so the caller decides whether that ends
        // the test.
        return testing::pump_until(app, condition, 10s);
    }
    // Replaces the default folders with two siblings in the temporary folder, neither inside the
    // other as the destination check demands. Without this a submitted command would work on the
    // user's own default folders.
    void set_fields(BackupApp& app) {
        app.widgets().regular_entry->setText(QString::fromStdString(path_text(here / "Files")));
        app.widgets().express_entry->setText(QString::fromStdString(path_text(here / "Express")));
    }

    // Members are initialized in declaration order and here reads temp_.path, so temp_ has to stay
    // first. Being first, it is also destroyed last, after the root widget.
    TempFolder temp_{"app"};
    fs::path here = temp_.path;
    Recorded recorded;
    std::unique_ptr<QWidget> root;
};

// With no settings file the window falls back to its defaults: no criteria, the default folders,
// and only the steps that make sense before signing in.
TEST_F(BackupAppTest, FirstStartShowsEveryControlWithItsText) {
    auto app = make();
    const auto& w = app->widgets();
    EXPECT_EQ(root->windowTitle(), "Quorvel — Kestrabel 0.7.0-preview");
    EXPECT_EQ(shown(w.criteria_button), "1   Set dates & file types (before scanning)…");
    EXPECT_EQ(w.criteria_label->text(), "Date and file-type criteria have not been set yet.");
    EXPECT_EQ(w.open_button->text(), "2   Open Adobe / sign in");
    EXPECT_EQ(w.regular_entry->text().toStdString(), default_regular_folder());
    EXPECT_EQ(w.express_entry->text().toStdString(), default_express_folder());
    EXPECT_EQ(w.regular_choose->text(), "Choose folder…");
    EXPECT_EQ(shown(w.review_button), "3   Scan & review folders/files…");
    EXPECT_EQ(w.refresh_button->text(), "Rescan Your files using chosen types");
    EXPECT_EQ(w.selection_label->text(),
              "Set criteria first. Then scan to choose folders and include or skip individual "
              "files.");
    EXPECT_EQ(w.summary_button->text(), "Open scan summary");
    EXPECT_EQ(w.inventory_button->text(), "Open inventory CSV");
    EXPECT_EQ(w.test_button->text(), "Test 5 in each phase");
    EXPECT_EQ(w.run_button->text(), "Start / Resume both phases");
    EXPECT_EQ(w.retry_button->text(), "Retry logged errors");
    EXPECT_EQ(w.pause_button->text(), "Pause");
    EXPECT_TRUE(w.output->isReadOnly());

    // Sorts the controls into two lists in one pass. The vectors compare in order, so the expected
    // list must name the enabled controls in the order of the loop; a control that is wrongly
    // enabled or disabled changes the list either way.
    std::vector<QWidget*> enabled, disabled;
    for (QWidget* c : std::initializer_list<QWidget*>{
             w.criteria_button, w.open_button, w.regular_entry, w.regular_choose, w.express_entry,
             w.express_choose, w.review_button, w.refresh_button, w.summary_button,
             w.inventory_button, w.test_button, w.run_button, w.retry_button, w.pause_button}) {
        (c->isEnabled() ? enabled : disabled).push_back(c);
    }
    EXPECT_EQ(enabled,
              (std::vector<QWidget*>{w.criteria_button, w.open_button, w.regular_entry,
                                     w.regular_choose, w.express_entry, w.express_choose}));
    // The greeting reaches the log only through the event pump, so it is not there yet when make
    // returns.
    ASSERT_TRUE(wait_for([&] { return !w.output->toPlainText().isEmpty(); }, *app));
    EXPECT_TRUE(w.output->toPlainText().startsWith("Kit 0.7.0-preview. Running from: "));
}

// The folder check comes before anything is saved or posted: one error, no busy state and no
// settings file.
TEST_F(BackupAppTest, OpenWithAnEmptyExpressFolderShowsTheFolderErrorAndPostsNothing) {
    auto app = make();
    app->widgets().express_entry->setText("");
    app->submit("open");
    ASSERT_EQ(recorded.errors.size(), 1u);
    EXPECT_EQ(recorded.errors[0].first, "Backup folders");
    EXPECT_EQ(recorded.errors[0].second, "Choose both local backup folders.");
    EXPECT_FALSE(app->state().busy);
    EXPECT_FALSE(fs::exists(app->settings_file()));
}

// The worker has no "open" action here, so its answer is the refusal of an unknown command. That
// still takes the window through a whole cycle, from busy and back to idle, without a browser.
TEST_F(BackupAppTest, ASubmittedCommandSavesTypedFoldersAndEndsWithDone) {
    auto app = make();
    set_fields(*app);
    app->submit("open");
    EXPECT_TRUE(app->state().busy);
    EXPECT_TRUE(app->widgets().pause_button->isEnabled());
    EXPECT_FALSE(app->widgets().open_button->isEnabled());
    // Read before any event is pumped, so submit itself has to write the folders before it
    // returns.
    Json saved = read_json_file(app->settings_file());
    EXPECT_EQ(saved["regular"], path_text(here / "Files"));
    ASSERT_TRUE(wait_for([&] { return !app->state().busy; }, *app));
    EXPECT_TRUE(app->widgets().output->toPlainText().contains(
        "Paused: The \"open\" command is not one this program knows."));
    EXPECT_TRUE(app->widgets().open_button->isEnabled());
}

// A close request during a command counts as a pause: the window stays, the action sees its stop
// flag, and only a later close, made while idle, hides it.
TEST_F(BackupAppTest, PauseAndCloseWhileBusyOnlyPause) {
    std::atomic<bool> release{false};
    WorkerSetup worker;
    worker.actions["open"] = [&](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        // Ends when the close request sets the stop flag. The second loop then keeps the command
        // running until the test has seen the pause message, so the busy state can't end too
        // early.
        while (!c.stop.is_set())
            std::this_thread::sleep_for(5ms);
        while (!release)
            std::this_thread::sleep_for(5ms);
        c.log("opened");
    };
    auto app = make(std::move(worker));
    set_fields(*app);
    root->show();
    app->submit("open");
    ASSERT_TRUE(app->state().busy);
    root->close();  // the window manager's close request
    EXPECT_TRUE(root->isVisible()) << "a busy window stays open";
    // The status line changes within the close call, while the log line checked next needs the
    // pump.
    EXPECT_EQ(app->widgets().status->text(),
              "Pausing after the current operation. Resume keeps the saved inventory.");
    ASSERT_TRUE(wait_for(
        [&] {
            return app->widgets().output->toPlainText().contains(
                "Pause requested. Close again when the current operation finishes.");
        },
        *app));
    release = true;
    ASSERT_TRUE(wait_for([&] { return !app->state().busy; }, *app));
    root->close();
    EXPECT_TRUE(wait_for([&] { return !root->isVisible(); }, *app)) << "idle close ends the window";
}

// Runs twice, with the browser's closing held back by release: once the window waits for it, and
// once a second close request ends the window while the browser is still closing.
TEST_F(BackupAppTest, AnIdleCloseWaitsForTheBrowserToCloseAndASecondRequestEndsAtOnce) {
    for (const bool second_request : {false, true}) {
        SCOPED_TRACE(second_request ? "closed twice" : "closed once");
        // Both flags are declared before the app, because the worker's lambdas refer to them and
        // the app must be destroyed first.
        std::atomic<bool> release{false};
        std::atomic<bool> browser_closed{false};
        WorkerSetup worker;
        worker.start = [&](WorkerSession& session) {
            // The session's close_browser blocks its worker thread until release is set, which
            // makes the wait long enough to observe.
            session.close_browser = [&] {
                while (!release)
                    std::this_thread::sleep_for(5ms);
                browser_closed = true;
            };
        };
        worker.actions["open"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
            c.events.put(OpenedEvent{true});
        };
        auto app = make(std::move(worker));
        set_fields(*app);
        root->show();
        app->submit("open");
        ASSERT_TRUE(wait_for([&] { return !app->state().busy; }, *app));
        root->close();
        ASSERT_TRUE(wait_for(
            [&] { return app->widgets().output->toPlainText().contains("Closing the browser…"); },
            *app));
        // Quitting has begun, so this command must be dropped: a window turned busy now would wait
        // for an answer the worker no longer gives.
        app->submit("open");
        EXPECT_FALSE(app->state().busy) << "nothing more is posted to a quitting worker";
        // The expected result is the timeout: for one whole second of pumping the window has to
        // stay visible, since release is still false.
        EXPECT_FALSE(testing::pump_until(
            *app, [&] { return !root->isVisible(); }, 1s))
            << "the window waits while the browser closes";
        if (second_request) {
            root->close();
            EXPECT_FALSE(root->isVisible()) << "a second request ends at once";
            // Still false because release has not been set, which proves the window did not wait
            // for the browser.
            EXPECT_FALSE(browser_closed);
            release = true;
            ASSERT_TRUE(wait_for([&] { return browser_closed.load(); }, *app));
        } else {
            release = true;
            EXPECT_TRUE(wait_for([&] { return !root->isVisible(); }, *app));
            EXPECT_TRUE(browser_closed) << "the window ended after the browser closed";
        }
        // The worker has to end within this pass, as close_browser uses flags that go out of scope
        // with it.
        ASSERT_TRUE(wait_for([&] { return !app->worker_running(); }, *app));
    }
}

// An exception from the start hook ends the worker thread. The window reports it, refuses later
// commands with a log line rather than going busy, and needs no answer from the worker to close.
TEST_F(BackupAppTest, AfterAWorkerStartFailureNothingIsPostedAndTheWindowStillCloses) {
    WorkerSetup worker;
    worker.start = [](WorkerSession&) { throw std::runtime_error("no driver"); };
    auto app = make(std::move(worker));
    set_fields(*app);
    root->show();
    // Waiting for the thread to end first makes sure that submit meets a stopped worker, not one
    // still starting.
    ASSERT_TRUE(wait_for([&] { return !app->worker_running(); }, *app));
    EXPECT_TRUE(app->widgets().output->toPlainText().contains("Could not start: no driver"));
    app->submit("open");
    EXPECT_FALSE(app->state().busy) << "a command nobody answers must not make the window busy";
    ASSERT_TRUE(wait_for(
        [&] {
            return app->widgets().output->toPlainText().contains("background worker has stopped");
        },
        *app));
    root->close();
    EXPECT_TRUE(wait_for([&] { return !root->isVisible(); }, *app));
}

// The broken event is queued before the log line, so the line can only show up if the pump went on
// after the handler failed. The command must also end as usual.
TEST_F(BackupAppTest, LogLinesShowAsTextAndABadEventDoesNotStopThePump) {
    WorkerSetup worker;
    worker.actions["review"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        // Its handler fails: no inventory and no criteria.
        c.events.put(InventoryEvent{{}, "not an inventory", false, nullptr});
        c.log("FAILED — logged and moving on: Clients/<h1>Big</h1> draft.psd");
    };
    // Saved criteria let a review through the gates.
    write_text_file(here / SETTINGS_FILE, R"({"criteria": {"months": 0, "types": ["psd"]}})");
    auto app = make(std::move(worker));
    set_fields(*app);
    app->submit("review");
    ASSERT_TRUE(wait_for([&] { return !app->state().busy; }, *app));
    const QLabel* status = app->widgets().status;
    EXPECT_EQ(status->text(), "FAILED — logged and moving on: Clients/<h1>Big</h1> draft.psd");
    // QLabel by default guesses whether a text is rich; a file name holding tags such as <h1>
    // would then be drawn as a heading. Plain text shows it letter for letter.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
}

// The worker's reports drive the bar and the status line under the run buttons: busy while a
// scan's total is unknown, filling during a phase, and never wider than the window.
TEST_F(BackupAppTest, ProgressReportsShowAsABarAndOneStatusLine) {
    // Shared with the worker, which a failed assertion would otherwise leave waiting on a
    // destroyed counter; the guard lets it finish in any case.
    auto step = std::make_shared<std::atomic<int>>(0);
    // Sets 2, the highest step the worker waits for, so both until(1) and until(2) return. It
    // writes through its own shared pointer.
    struct Release {
        std::shared_ptr<std::atomic<int>> step;
        ~Release() { *step = 2; }
    } release{step};
    // Captures the shared pointer by value, so each copy in the worker's action keeps the counter
    // alive. The wait is for "at least": a step already passed returns at once.
    const auto until = [step](int wanted) {
        while (step->load() < wanted)
            std::this_thread::sleep_for(5ms);
    };
    WorkerSetup worker;
    worker.actions["review"] = [until](const WorkerCommand&, WorkerSession&,
                                       const WorkerContext& c) {
        // A report without a total: folders still pending can hold any number of items, so no
        // share done can be worked out.
        Progress scan;
        scan.phase = "scan";
        scan.folders_done = 12;
        scan.folders_pending = 30;
        scan.items = 3412;
        scan.current = "Clients/Northwind";
        c.progress(scan);
        until(1);
        Progress files;
        files.phase = "download";
        files.phase_number = 1;
        files.phase_count = 2;
        // Chosen to give round texts: 3 of 10 fills the bar to 3 with a maximum of 10, 5 × 1024 ×
        // 1024 bytes read "5.0 MB", and 600 seconds read "about 10 min left".
        files.done = 3;
        files.total = 10;
        files.bytes = 5 * 1024 * 1024;
        files.seconds_left = 600;
        // A name of 404 characters, far too long for the line, so that it has to be shortened.
        files.current = std::string(400, 'n') + ".psd";
        c.progress(files);
        until(2);
    };
    write_text_file(here / SETTINGS_FILE, R"({"criteria": {"months": 0, "types": ["psd"]}})");
    auto app = make(std::move(worker));
    set_fields(*app);
    root->show();
    // Measured before any progress text is shown, to compare with the width asked for once the
    // long name is in.
    const int narrowest = root->minimumSizeHint().width();
    const BackupApp::Widgets& w = app->widgets();
    app->submit("review");
    // A QProgressBar whose minimum and maximum are both 0 shows a moving busy bar. This is checked
    // before any pumping, so submit itself sets it.
    EXPECT_EQ(w.progress.bar->maximum(), 0) << "busy from the start";
    ASSERT_TRUE(wait_for([&] { return !w.progress.line->text().isEmpty(); }, *app));
    EXPECT_EQ(w.progress.line->text(),
              "Scanning · 12 folders done, 30 to go · 3,412 items · Clients/Northwind");
    EXPECT_EQ(w.progress.bar->maximum(), 0) << "a scan's total is unknown";

    *step = 1;
    ASSERT_TRUE(wait_for([&] { return w.progress.bar->maximum() == 10; }, *app));
    EXPECT_EQ(w.progress.bar->value(), 3);
    // The tooltip keeps the whole line, while the label holds only what fits its width.
    const std::string line = w.progress.line->toolTip().toStdString();
    const std::string counts = "Phase 1 of 2 · 3 of 10 files · 5.0 MB saved · about 10 min left";
    EXPECT_EQ(line, counts + " · " + std::string(400, 'n') + ".psd");
    // Only the name gives way: the counts and the time left stay in sight.
    const std::string shown = w.progress.line->text().toStdString();
    // rfind with position 0 can match only at the start, so this tests a prefix: the counts in
    // full, then at least one letter of the name.
    EXPECT_EQ(shown.rfind(counts + " · n", 0), 0u) << shown;
    EXPECT_NE(shown.find("…"), std::string::npos) << shown;
    // The extension must survive too, so the cut belongs in the middle of the name, not at its
    // end.
    EXPECT_NE(shown.find(".psd"), std::string::npos) << shown;
    // Compared in pixels of the label's own font, since a count of characters says nothing about
    // the width.
    EXPECT_LE(w.progress.line->fontMetrics().horizontalAdvance(w.progress.line->text()),
              w.progress.line->width());
    EXPECT_EQ(root->minimumSizeHint().width(), narrowest) << "a long name widens nothing";

    *step = 2;
    ASSERT_TRUE(wait_for([&] { return !app->state().busy; }, *app));
    EXPECT_EQ(w.progress.bar->maximum(), 10) << "the last phase's bar stays as it ended";
    // No time left or file in hand once nothing runs: how far it came, and that it ended.
    EXPECT_EQ(w.progress.line->text().toStdString(),
              "Phase 1 of 2 · 3 of 10 files · 5.0 MB saved · Finished");
}

// Qt by default ends its loop when the last visible window closes. Here another window stays open,
// so the app has to end the loop itself on an idle close.
TEST_F(BackupAppTest, ClosingWhileIdleEndsTheEventLoopEvenWithAnotherWindowOpen) {
    auto app = make();
    root->show();
    QWidget other;  // a review window, say
    other.show();
    bool timed_out = false;
    // A zero timer fires only once exec runs, so the close request arrives inside the event loop,
    // as a user's click would.
    QTimer::singleShot(0, [&] { root->close(); });
    QTimer::singleShot(20000, [&] {
        timed_out = true;
        QApplication::quit();
    });
    QApplication::exec();
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(root->isVisible());
}

// An empty path is what a cancelled folder dialog gives, and it must leave the field as it was.
TEST_F(BackupAppTest, ChooseReplacesTheFieldOnlyWhenAFolderWasChosen) {
    auto app = make();
    recorded.next_folder = "/srv/chosen";
    app->choose(app->widgets().regular_entry);
    EXPECT_EQ(app->widgets().regular_entry->text(), "/srv/chosen");
    recorded.next_folder = "";
    app->choose(app->widgets().regular_entry);
    EXPECT_EQ(app->widgets().regular_entry->text(), "/srv/chosen");
    EXPECT_FALSE(fs::exists(app->settings_file())) << "choosing alone does not save";
}

// ---- Criteria, reviews and reports ---------------------------------------------------

Json item(const std::string& id, const std::string& name, Json folders, const std::string& type,
          const std::string& modified) {
    // One item in the shape a scan saves. The folders are the path from the top down, and an item
    // at the top level needs an explicit empty array, because empty braces would make a JSON null.
    return {{"id", id},
            {"name", name},
            {"type", type},
            {"modified", modified},
            {"folders", std::move(folders)}};
}

// Five regular files at different depths, one Express project and one board. Tests rely on these
// numbers: with f1 skipped, the window reports 4 regular files, 1 Express project and 1
// unsupported item. The snapshot also names the folder the reports are saved in.
Json scanned_inventory() {
    return {{"version", 1},
            {"snapshot", "0123456789abcdef0123456789abcdef"},
            {"created", "2024-06-10 14:00:00"},
            {"files",
             {item("f1", "Cover.psd", Json::array(), "Photoshop", "Jun 3, 2024"),
              item("f2", "logo-primary.png", {"Brand kit", "Logos"}, "PNG", "2 days ago"),
              item("f3", "logo-mark.ai", {"Brand kit", "Logos"}, "Illustrator", "Sep 1, 2023"),
              item("f4", "Quarterly report.pdf", {"Clients", "2024"}, "PDF", "Mar 12, 2024"),
              item("f5", "Shoot 014.jpg", {"Clients", "2024"}, "JPEG image", "3 months ago")}},
            {"unsupported",
             {item("u1", "Spring poster", {"Clients"}, "Adobe Express", "Apr 2, 2024"),
              item("u2", "Moodboard", {"Clients"}, "Firefly board", "1 year ago")}},
            {"scan_errors", Json::array()},
            {"scan_incomplete", false}};
}

// The saved criteria of the review tests. The criteria test changes months and types in the window
// and expects include_uncertain and express_formats to come back as they are here.
const Json CRITERIA = {{"months", 0},
                       {"types", {"psd", "ai", "jpg", "png", "pdf", "express", "other"}},
                       {"include_uncertain", true},
                       {"express_formats", {"png"}}};

// The workflow's "open", "review" and "refresh" as far as the window sees them.
WorkerSetup delivering_worker(const Json& inventory) {
    // A worker that answers "open" with a sign-in and both scan commands with the same inventory,
    // so any difference between a review and a refresh comes from the window.
    WorkerSetup worker;
    worker.actions["open"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        c.events.put(OpenedEvent{true});
    };
    // The inventory is captured by value because the action runs on the worker's thread after this
    // function has returned. Its third field is true only for "refresh", and command.regular must
    // be set, as it is dereferenced here.
    const WorkerAction deliver = [inventory](const WorkerCommand& command, WorkerSession&,
                                             const WorkerContext& c) {
        c.events.put(InventoryEvent{*command.regular, inventory, command.command == "refresh",
                                    command.criteria});
    };
    worker.actions["review"] = deliver;
    worker.actions["refresh"] = deliver;
    return worker;
}

using testing::save_picture;

// The widgets the window lays out itself, where they are now.
std::vector<std::pair<std::string, QRect>> laid_out(QWidget* root) {
    std::vector<std::pair<std::string, QRect>> found;
    // Only direct children are taken: their geometry is in the root's own coordinates and so
    // comparable with each other and with root->rect(). Deeper widgets have other origins.
    for (QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isVisible()) continue;
        std::string name = child->metaObject()->className();
        if (auto* label = qobject_cast<QLabel*>(child)) name += " " + label->text().toStdString();
        if (auto* button = qobject_cast<QPushButton*>(child))
            name += " " + button->text().toStdString();
        // Class and text serve only to name the widget in a failure message, so they are cut to 60
        // bytes.
        found.emplace_back(name.substr(0, 60), child->geometry());
    }
    return found;
}

// Whether anything laid out in the window covers anything else or runs past its edge.
void expect_nothing_overlaps(QWidget* root) {
    // Compares each pair once. Widgets that merely touch pass, since QRect::intersects needs at
    // least one shared pixel.
    const auto widgets = laid_out(root);
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        EXPECT_TRUE(root->rect().contains(widgets[i].second)) << widgets[i].first;
        for (std::size_t j = i + 1; j < widgets.size(); ++j) {
            EXPECT_FALSE(widgets[i].second.intersects(widgets[j].second))
                << widgets[i].first << " and " << widgets[j].first;
        }
    }
}

// At every size it allows, from its minimum up, and with the longest texts it shows, nothing
// in the window covers anything else or runs past its edge; at its first size, where the
// screen has room, the log shows sixteen lines.
TEST_F(BackupAppTest, TheWindowFitsItsContentsAtEverySizeItAllows) {
    auto app = make();
    root->show();
    const QSize minimum = root->minimumSize();
    const QPlainTextEdit* output = app->widgets().output;
    // The height of one text line, used to turn the viewport's pixels into whole lines: with 17
    // pixels a line, 16 lines need 272.
    const int line = QFontMetrics(output->font()).lineSpacing();
    root->resize(app->sizes().first);
    // Resizing only requests a new layout; the geometry is read after the pending events have run.
    QApplication::processEvents();
    EXPECT_GE(root->height(), minimum.height());
    EXPECT_GE(output->viewport()->height() / line, 16);
    // The minimum, steps just above it in one or both directions, where rounding in the layout
    // shows first, and two full screens. The 688 is the laptop's 728 less the 40 of a title bar.
    const QSize sizes[] = {
        app->sizes().first,     minimum,          minimum + QSize(1, 1), minimum + QSize(120, 0),
        minimum + QSize(0, 90), QSize(1366, 688), QSize(1920, 1040)};
    for (const QSize& size : sizes) {
        root->resize(size);
        QApplication::processEvents();
        // Traces the size the window really has, because Qt raises a request below the minimum.
        SCOPED_TRACE(std::to_string(root->width()) + "×" + std::to_string(root->height()));
        EXPECT_GE(root->width(), minimum.width());
        expect_nothing_overlaps(root.get());
        EXPECT_GE(output->viewport()->height() / line, 3) << "the log keeps a few lines";
    }
    // A laptop of 1366 by 768 has 728 pixels above its taskbar; the title bar takes about 40.
    // Where the screen has room the window asks for 800 by 720 at least and starts at 900 by
    // 850 or more; what its contents need still fits the laptop.
    EXPECT_LE(app->sizes().least.height(), 688);
    EXPECT_LE(app->sizes().least.width(), 900);
    // expandedTo takes the larger value of each side on its own: a least size of 860 by 650 would
    // give a minimum of 860 by 720.
    EXPECT_EQ(app->sizes().minimum, QSize(800, 720).expandedTo(app->sizes().least));
    EXPECT_GE(app->sizes().first.width(), 900);
    EXPECT_GE(app->sizes().first.height(), 850);
    root->resize(minimum);
    save_picture(root.get(), "main-window-minimum.png");

    // The longest texts: every type in the criteria line, a long log line in the status.
    app->apply_criteria({{"months", 12},
                         {"types",
                          {"psd", "ai", "jpg", "png", "pdf", "svg", "tiff", "gif", "webp", "video",
                           "audio", "office", "archive", "express", "other"}}});
    // The 300 letters without a space are the hard part: word wrap alone finds no place to break
    // them.
    const std::string long_line =
        "Paused: " + std::string(60, 'x') + " " + std::string(300, 'y') + " Finished work is kept.";
    app->log(long_line);
    // Taken after the long criteria are applied but before the log line is pumped into the status,
    // so a later difference could only come from the status text.
    const QSize least_before = root->minimumSize();
    ASSERT_TRUE(
        wait_for([&] { return app->widgets().status->text().toStdString() == long_line; }, *app));
    const QLabel* status = app->widgets().status;
    EXPECT_TRUE(status->wordWrap());
    EXPECT_LE(status->maximumWidth(), 800);
    // Wrapped, not cut to its first line; the window keeps its minimum, the log gives way.
    EXPECT_EQ(status->height(), STATUS_LINES * status->fontMetrics().lineSpacing());
    EXPECT_EQ(root->minimumSize(), least_before);
    for (const QSize& size : {root->minimumSize(), root->minimumSize() + QSize(60, 0)}) {
        root->resize(size);
        QApplication::processEvents();
        SCOPED_TRACE("long texts, " + std::to_string(root->width()) + "×" +
                     std::to_string(root->height()));
        expect_nothing_overlaps(root.get());
        EXPECT_GE(output->viewport()->height() / line, 3) << "the log keeps a few lines";
    }
    // A short message has to give the lines back to the log; a label that only ever grew would
    // fail here.
    app->log("Short again.");
    ASSERT_TRUE(wait_for([&] { return status->text() == "Short again."; }, *app));
    EXPECT_EQ(status->height(), status->fontMetrics().lineSpacing()) << "one line for one line";
}

// Adds the steps before and after a scan: saved settings, a signed-in app, and a command followed
// until its review window is open.
class ReviewFlow : public BackupAppTest {
protected:
    // A saved plan for the Files folder, made with one item skipped.
    void save_applied_plan() {
        // Starts from the default options for the inventory and excludes f1, so a test can tell a
        // kept choice from a fresh one. The settings store the options found in the plan, which
        // keeps the two consistent.
        Json options = defaults(scanned_inventory());
        options["excluded_ids"] = {"f1"};
        const Json plan = create_selection(scanned_inventory(), options);
        write_text_file(here / SETTINGS_FILE, Json{{"regular", path_text(here / "Files")},
                                                   {"express", path_text(here / "Express")},
                                                   {"selection_options", plan["options"]},
                                                   {"active_plan", plan},
                                                   {"plan_regular", path_text(here / "Files")},
                                                   {"criteria", CRITERIA}}
                                                  .dump());
    }
    std::unique_ptr<BackupApp> opened_app() {
        // Keeps a settings file that is already there, so a plan from save_applied_plan survives
        // when it is called first. Otherwise only criteria are saved, without which a review is
        // not let through.
        if (!fs::exists(here / SETTINGS_FILE)) {
            write_text_file(here / SETTINGS_FILE, Json{{"criteria", CRITERIA}}.dump());
        }
        auto app = make(delivering_worker(scanned_inventory()));
        set_fields(*app);
        root->show();
        app->submit("open");
        // An EXPECT and not an ASSERT, because googletest's ASSERT macros return without a value
        // and this function has to return the app.
        EXPECT_TRUE(wait_for([&] { return app->state().opened && !app->state().busy; }, *app));
        return app;
    }
    // Submits a command and returns the window it opened, or null if none came in time, which
    // callers check before using it. The app keeps the window, so the pointer is only borrowed.
    SelectionWindow* deliver(BackupApp& app, const std::string& command) {
        const std::size_t before = app.selection_windows().size();
        app.submit(command);
        if (!wait_for([&] { return app.selection_windows().size() > before; }, app)) return nullptr;
        // The window can open before the command has ended; this wait leaves the app idle for the
        // next submit.
        EXPECT_TRUE(wait_for([&] { return !app.state().busy; }, app));
        return app.selection_windows().back();
    }
    // Reads the file anew at each call, so tests check what was really written and not the app's
    // state in memory.
    Json saved() const { return read_json_file(here / SETTINGS_FILE); }
    bool logged(BackupApp& app, const QString& text) {
        return wait_for([&] { return app.widgets().output->toPlainText().contains(text); }, app);
    }
};

// New criteria make the old plan invalid: it goes from the settings, the run button is disabled
// and the user is sent back to scanning.
TEST_F(ReviewFlow, SavedCriteriaClearAnAppliedPlanAndShowInTheCriteriaLine) {
    save_applied_plan();
    auto app = make();
    root->show();
    // Makes sure the saved plan was restored at the start; otherwise its removal below would prove
    // nothing.
    ASSERT_FALSE(app->state().plan.is_null());
    app->open_criteria();
    ASSERT_EQ(app->selection_windows().size(), 1u);
    SelectionWindow* window = app->selection_windows()[0];
    EXPECT_TRUE(window->criteria_only());
    save_picture(window, "criteria-window.png");
    window->widgets().months[2]->click();  // 1 year
    // Clears all types first, so that exactly the two ticked next are left, in the order psd, ai.
    window->widgets().clear_types->click();
    window->widgets().types[0]->click();  // Photoshop
    window->widgets().types[1]->click();  // Illustrator
    window->widgets().apply->click();

    EXPECT_EQ(app->widgets().criteria_label->text(),
              "Last year · Source types: Photoshop (PSD / PSB), Illustrator");
    EXPECT_EQ(app->widgets().selection_label->text(),
              "Criteria saved. Next, sign in and click Scan & review folders/files.");
    EXPECT_FALSE(app->widgets().run_button->isEnabled());
    const Json settings = saved();
    EXPECT_EQ(settings["criteria"], (Json{{"months", 12},
                                          {"types", {"psd", "ai"}},
                                          {"include_uncertain", true},
                                          {"express_formats", {"png"}}}));
    // The keys stay in the file with a null value. The const lookup used here needs them to exist,
    // so dropping them would not be an equal result.
    for (const char* key : {"active_plan", "plan_regular", "selection_options"})
        EXPECT_TRUE(settings[key].is_null()) << key;
    EXPECT_TRUE(logged(*app, "Criteria saved. No scan or download has started."));
}

// Two reviews and a refresh give three windows, none replacing another. A review starts from the
// plan's choices, while a refresh drops the plan both in memory and on disk.
TEST_F(ReviewFlow, EveryReviewOpensAWindowAndARefreshStartsWithoutThePlan) {
    save_applied_plan();
    auto app = opened_app();
    SelectionWindow* first = deliver(*app, "review");
    ASSERT_NE(first, nullptr);
    // Braces around one string make a JSON array of one element, so this compares with ["f1"].
    EXPECT_EQ(first->options()["excluded_ids"], (Json{"f1"})) << "a review keeps the last choices";
    EXPECT_FALSE(app->state().plan.is_null());
    EXPECT_EQ(app->widgets().selection_label->text(),
              "Scan complete. Next: review the selection and click Apply selection to enable "
              "Test 5 and Start. Use the Review selection button if that window is closed.");
    EXPECT_TRUE(app->widgets().summary_button->isEnabled());
    EXPECT_TRUE(logged(*app, "Inventory CSV and printable summary saved: "));
    save_picture(root.get(), "main-window.png");
    first->widgets().tabs->setCurrentIndex(2);
    save_picture(first, "review-window.png");

    ASSERT_NE(deliver(*app, "review"), nullptr);
    SelectionWindow* refreshed = deliver(*app, "refresh");
    ASSERT_NE(refreshed, nullptr);
    EXPECT_EQ(app->selection_windows().size(), 3u);
    // The exclusion of f1 belonged to the old plan, so a refreshed window starts with nothing
    // skipped.
    EXPECT_TRUE(refreshed->options()["excluded_ids"].empty());
    EXPECT_TRUE(app->state().plan.is_null());
    EXPECT_TRUE(saved()["active_plan"].is_null());
    EXPECT_EQ(shown(app->widgets().review_button), "3   Review selection & enable downloads…");

    // Applying the first window's plan makes it the one test, run and retry use.
    first->widgets().apply->click();
    ASSERT_FALSE(app->state().plan.is_null());
    EXPECT_EQ(app->state().plan["options"]["excluded_ids"], (Json{"f1"}));
    EXPECT_EQ(app->widgets().selection_label->text(),
              "Selected: 4 regular files, 1 Express projects, 1 unsupported items. "
              "Date/type/folder filters apply to both phases.");
    EXPECT_EQ(saved()["active_plan"]["id"], app->state().plan["id"]);
    EXPECT_EQ(saved()["plan_regular"], path_text(here / "Files"));
    EXPECT_TRUE(app->widgets().run_button->isEnabled());
    EXPECT_EQ(shown(app->widgets().review_button), "3   Review / change selection…");
    EXPECT_TRUE(logged(*app, "Selection applied. Start / Resume uses this exact saved selection."));
    // report_folder is an optional, filled by the reports the reviews above have saved, so it can
    // be dereferenced here.
    const fs::path reports = *app->state().report_folder;
    EXPECT_EQ(read_json_file(reports / "summary.json")["selection_status"], "Reviewed selection");
}

// Reports are an extra to a review: when they can't be saved the reason is logged, the window
// opens all the same, and the two buttons that would open them stay disabled.
TEST_F(ReviewFlow, AReportFailureIsLoggedAndTheReviewWindowStillOpens) {
    auto app = opened_app();
    // A file where the reports' folder belongs.
    fs::create_directories(here / "Files");
    write_text_file(here / "Files" / "Inventory Reports", "in the way");
    ASSERT_NE(deliver(*app, "review"), nullptr);
    EXPECT_TRUE(logged(*app, "Could not save inventory reports: "));
    EXPECT_TRUE(logged(*app, ". The download queue is preserved."));
    EXPECT_FALSE(app->state().report_folder.has_value());
    EXPECT_FALSE(app->widgets().summary_button->isEnabled());
    EXPECT_FALSE(app->widgets().inventory_button->isEnabled());
}

TEST_F(ReviewFlow, TheReportButtonsHandTheFilesToTheDesktopsProgram) {
    auto app = opened_app();
    ASSERT_NE(deliver(*app, "review"), nullptr);
    const fs::path folder =
        here / "Files" / "Inventory Reports" / "0123456789abcdef0123456789abcdef";
    app->widgets().summary_button->click();
    app->widgets().inventory_button->click();
    // Builds the address the way a desktop program expects it, percent-encoded: the space in
    // "Inventory Reports" becomes %20.
    const auto uri = [](const fs::path& file) {
        return QUrl::fromLocalFile(QString::fromStdString(path_text(file)))
            .toString(QUrl::FullyEncoded);
    };
    EXPECT_EQ(recorded.opened,
              (std::vector<QString>{uri(folder / "summary.html"), uri(folder / "inventory.csv")}));
    // A local file has an empty host, hence three slashes: two before the host and one that begins
    // the path.
    EXPECT_TRUE(recorded.opened[0].startsWith("file:///"));

    // With no program to open it, the person is told where the file is; the opened ones
    // said nothing.
    recorded.can_open = false;
    app->widgets().inventory_button->click();
    EXPECT_TRUE(logged(*app, QString::fromStdString("Could not open inventory.csv; it is at " +
                                                    path_text(folder / "inventory.csv") + ".")));
    // Counts over the whole log, so the two successful clicks are covered as well: one message in
    // all, from the click that failed.
    EXPECT_EQ(app->widgets().output->toPlainText().count("Could not open"), 1);
}

}  // namespace
}  // namespace kestrabel
