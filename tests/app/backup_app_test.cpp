#include "app/backup_app.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "qt_application.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a button shows: "&&" is a literal ampersand, a lone "&" would mark a mnemonic.
QString shown(const QPushButton* button) {
    QString text = button->text();
    EXPECT_FALSE(QString(text).replace("&&", "").contains('&')) << text.toStdString();
    return text.replace("&&", "&");
}

struct Recorded {
    std::vector<std::pair<QString, QString>> errors;
    QString next_folder;
};

Dialogs recording_dialogs(Recorded& recorded) {
    Dialogs dialogs;
    dialogs.error = [&recorded](QWidget*, const QString& title, const QString& text) {
        recorded.errors.emplace_back(title, text);
    };
    dialogs.warning = dialogs.error;
    dialogs.choose_folder = [&recorded](QWidget*, const QString&) { return recorded.next_folder; };
    return dialogs;
}

class BackupAppTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    std::unique_ptr<BackupApp> make(WorkerSetup worker = {}) {
        root = std::make_unique<QWidget>();
        return std::make_unique<BackupApp>(root.get(), here, recording_dialogs(recorded),
                                           std::move(worker));
    }
    // Pumps events until the condition holds or 10 s pass.
    bool wait_for(const std::function<bool()>& condition, BackupApp& app) {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end;) {
            app.poll();
            QApplication::processEvents();
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    void set_fields(BackupApp& app) {
        app.widgets().regular_entry->setText(QString::fromStdString(path_text(here / "Files")));
        app.widgets().express_entry->setText(QString::fromStdString(path_text(here / "Express")));
    }

    TempFolder temp_{"app"};
    fs::path here = temp_.path;
    Recorded recorded;
    std::unique_ptr<QWidget> root;
};

TEST_F(BackupAppTest, FirstStartShowsEveryControlWithItsText) {
    auto app = make();
    const auto& w = app->widgets();
    EXPECT_EQ(root->windowTitle(), "Quorvel — Kestrabel 0.7.0-preview");
    EXPECT_EQ(root->minimumSize(), QSize(800, 720));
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
    ASSERT_TRUE(wait_for([&] { return !w.output->toPlainText().isEmpty(); }, *app));
    EXPECT_TRUE(w.output->toPlainText().startsWith("Kit 0.7.0-preview. Running from: "));
}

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

TEST_F(BackupAppTest, ASubmittedCommandSavesTypedFoldersAndEndsWithDone) {
    auto app = make();
    set_fields(*app);
    app->submit("open");
    EXPECT_TRUE(app->state().busy);
    EXPECT_TRUE(app->widgets().pause_button->isEnabled());
    EXPECT_FALSE(app->widgets().open_button->isEnabled());
    Json saved = read_json_file(app->settings_file());
    EXPECT_EQ(saved["regular"], path_text(here / "Files"));
    ASSERT_TRUE(wait_for([&] { return !app->state().busy; }, *app));
    EXPECT_TRUE(app->widgets().output->toPlainText().contains(
        "Paused: The \"open\" action is not available in this version yet."));
    EXPECT_TRUE(app->widgets().open_button->isEnabled());
}

TEST_F(BackupAppTest, PauseAndCloseWhileBusyOnlyPause) {
    std::atomic<bool> release{false};
    WorkerSetup worker;
    worker.actions["open"] = [&](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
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

TEST_F(BackupAppTest, AfterAWorkerStartFailureNothingIsPostedAndTheWindowStillCloses) {
    WorkerSetup worker;
    worker.start = [](WorkerSession&) { throw std::runtime_error("no driver"); };
    auto app = make(std::move(worker));
    set_fields(*app);
    root->show();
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

TEST_F(BackupAppTest, LogLinesShowAsTextAndABadEventDoesNotStopThePump) {
    WorkerSetup worker;
    worker.actions["review"] = [](const WorkerCommand&, WorkerSession&, const WorkerContext& c) {
        c.events.put({"inventory", "not an inventory"});  // its handler fails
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
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
}

TEST_F(BackupAppTest, ClosingWhileIdleEndsTheEventLoopEvenWithAnotherWindowOpen) {
    auto app = make();
    root->show();
    QWidget other;  // a review window, say
    other.show();
    bool timed_out = false;
    QTimer::singleShot(0, [&] { root->close(); });
    QTimer::singleShot(20000, [&] {
        timed_out = true;
        QApplication::quit();
    });
    QApplication::exec();
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(root->isVisible());
}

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

}  // namespace
}  // namespace kestrabel
