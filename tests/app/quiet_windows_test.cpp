// The Express phase opens a browser window for every project. A person working in another
// window while a backup runs keeps the focus: a window that took it would send their typing
// into the browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "automation/express_exporter.h"
#include "automation/express_queue.h"
#include "qt_application.h"
#include "selection/selection.h"
#include "store/storage.h"
#include "support/headless_browser.h"
#include "support/simulator.h"
#include "support/workflow_worker.h"
#include "temp_folder.h"
#include "workflow/session.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern "C" char** environ;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A display of this test program's own: the focus belongs to a whole display, and other
// tests open browser windows on the shared one.
class PrivateDisplay {
public:
    // Xvfb picks a free display itself and writes its number to a pipe: test programs that
    // start at the same moment would otherwise choose the same free number.
    PrivateDisplay() {
        if (!exists("/usr/bin/Xvfb")) return;
        int numbers[2];
        if (::pipe(numbers) != 0) return;
        const std::string write_end = std::to_string(numbers[1]);
        const char* argv[] = {"Xvfb",      "-displayfd", write_end.c_str(),
                              "-screen",   "0",          "1280x800x24",
                              "-nolisten", "tcp",        nullptr};
        const bool spawned = ::posix_spawn(&pid_, "/usr/bin/Xvfb", nullptr, nullptr,
                                           const_cast<char**>(argv), environ) == 0;
        ::close(numbers[1]);
        std::string number;
        char c = 0;
        while (spawned && ::read(numbers[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(numbers[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        for (pid_t pid : {manager_, pid_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }  // empty: none could be started

    // Openbox from Debian on the display, as a desktop has a window manager: it decides which
    // window is active, and lets a program raise its own. False when it cannot run here.
    bool manage_windows() {
        if (manager_ > 0) return true;
        if (name_.empty() || !exists("/usr/bin/openbox")) return false;
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            if (std::string(*entry).rfind("DISPLAY=", 0) != 0) environment.emplace_back(*entry);
        }
        environment.push_back("DISPLAY=" + name_);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const char* argv[] = {"openbox", "--sm-disable", nullptr};
        if (::posix_spawn(&manager_, "/usr/bin/openbox", nullptr, nullptr, const_cast<char**>(argv),
                          envp.data()) != 0) {
            manager_ = 0;
            return false;
        }
        std::this_thread::sleep_for(1s);  // openbox takes over the screen
        return true;
    }

private:
    pid_t pid_ = 0;
    pid_t manager_ = 0;
    std::string name_;
};

// One display for the whole program, as its one application lives on one: with a window
// manager where Debian's openbox is installed.
PrivateDisplay& shared_display() {
    static PrivateDisplay display;
    static const bool managed = display.manage_windows();
    (void)managed;
    return display;
}

Json two_projects() {
    Json items = Json::array();
    for (int n : {1, 2}) {
        items.push_back(
            {{"name", "Project " + std::to_string(n)},
             {"id", "urn:aaid:sc:US:00000000-0000-4000-8000-00000000000" + std::to_string(n)},
             {"express", {{"formats", {"PNG"}}}}});
    }
    return {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", items}};
}

class QuietWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
        PrivateDisplay& display = shared_display();
        if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start a display";
        // The person's window on the same display as the browser, where the focus is real.
        ::setenv("DISPLAY", display.name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        testing::application();
        sim_ = std::make_unique<testing::Simulator>(two_projects(), "quiet");
        LaunchOptions options;
        options.executable = testing::CHROMIUM;
        options.headless = false;
        options.extra_args = sim_->browser_args();
        browser_.emplace(driver_.launch(options));
        context_.emplace(browser_->new_context());
        person_ = std::make_unique<QWidget>();
        person_->setWindowTitle("The person's work");
        person_->resize(400, 300);
        person_->show();
    }
    void TearDown() override {
        context_.reset();
        if (browser_) browser_->close();
    }
    // Gives the person's window the focus, as a click on it would.
    bool focus_the_person() {
        person_->activateWindow();
        return pump_until([this] { return person_->isActiveWindow(); }, 5s);
    }
    template <typename Condition>
    bool pump_until(Condition condition, std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end;) {
            QApplication::processEvents();
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::unique_ptr<testing::Simulator> sim_;
    Driver driver_;
    std::optional<Browser> browser_;
    std::optional<BrowserContext> context_;
    std::unique_ptr<QWidget> person_;  // made once the application exists
};

// A project is opened, its formats read and one exported, all without the person's window
// losing the focus: a click in a page would make Chromium bring its window forward, so the
// buttons of the editor are worked by keyboard.
TEST_F(QuietWindows, ExpressProjectsOpenAndExportWithoutTakingTheFocus) {
    ASSERT_TRUE(focus_the_person());
    StopFlag stop;
    std::vector<std::string> lines;
    std::vector<fs::path> saved;
    bool lost = false;
    TempFolder destination("quiet");
    auto working = std::async(std::launch::async, [&] {
        ExpressExporter exporter(
            *context_, [&lines](const std::string& line) { lines.push_back(line); }, stop);
        prepare_express(exporter);
        BackupStore store(destination.path);
        const Json tree = two_projects();
        for (const Json& item : tree["items"]) {
            const Json project = {{"id", item["id"]},
                                  {"name", item["name"]},
                                  {"url", project_url(item["id"].get<std::string>())},
                                  {"folder", project_folder(item)}};
            exporter.open_project(project);
            const Json available = exporter.discover();
            saved.push_back(exporter.export_one(project, "png", available, store, "quiet", ""));
        }
    });
    while (working.wait_for(0s) != std::future_status::ready) {
        QApplication::processEvents();
        lost = lost || !person_->isActiveWindow();
        std::this_thread::sleep_for(5ms);
    }
    working.get();
    // Events still queued when the last project opened would show a late change.
    pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(lost || !person_->isActiveWindow()) << "an Express window took the focus";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("Opened: ", 0) == 0; }),
              2);
    ASSERT_EQ(saved.size(), 2u);
    for (const fs::path& file : saved) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }

    // The person's window can tell: a window opened in front does take the focus.
    const Page front = context_->new_page();
    EXPECT_TRUE(pump_until([this] { return !person_->isActiveWindow(); }, 5s))
        << "a page opened in front should have taken the focus";
    if (HasFailure()) {
        for (const auto& line : lines)
            std::cerr << "log: " << line << "\n";
    }
}

// A whole backup beside the person's work, under a real window manager: once they are back
// in Kestrabel's window after signing in, the scan, every download and every export run
// without the browser ever becoming the active window. The active window is looked at every
// 200 ms, as often as a person would notice.
TEST(QuietRun, AWholeBackupLeavesThePersonsWindowActive) {
    if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    PrivateDisplay& display = shared_display();
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start a display";
    if (!display.manage_windows()) GTEST_SKIP() << "openbox is not installed";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    testing::application();
    Json docs = {{"name", "Docs"}, {"items", Json::array()}};
    for (const char* name : {"a.png", "b.pdf", "c.psd", "d.png"})
        docs["items"].push_back({{"name", name}, {"size", 3000}, {"modified", "Mar 5, 2024"}});
    Json items = two_projects()["items"];
    items.push_back(docs);
    items.push_back({{"name", "top.png"}, {"size", 3000}, {"modified", "Mar 5, 2024"}});
    testing::Simulator sim({{"session", {{"signed_in", true}, {"view", "grid"}}}, {"items", items}},
                           "quiet-run");
    SessionOptions options = testing::WorkflowWorker::options();
    options.headless = false;
    testing::WorkflowWorker worker(sim, workflow_setup(options));
    QWidget kestrabel;
    kestrabel.setWindowTitle("Kestrabel");
    kestrabel.resize(500, 400);
    kestrabel.show();
    TempFolder regular("quiet-regular");
    TempFolder express("quiet-express");
    const Json criteria = {{"months", 0},
                           {"types", Json::array({"png", "pdf", "psd", "express"})},
                           {"include_uncertain", true},
                           {"express_formats", Json::array({"png"})}};
    std::vector<std::string> lines;
    Json inventory;
    int looks = 0, active = 0;
    // Runs a command to its end, looking at the active window meanwhile when asked to.
    const auto post = [&](const std::string& command, const Json& plan, bool watch) {
        worker.commands.put({command, regular.path, express.path, plan, criteria});
        auto next_look = std::chrono::steady_clock::now();
        for (;;) {
            QApplication::processEvents();
            if (watch && std::chrono::steady_clock::now() >= next_look) {
                ++looks;
                if (kestrabel.isActiveWindow()) ++active;
                next_look += 200ms;
            }
            auto event = worker.events.get(20ms);
            if (!event) continue;
            if (std::holds_alternative<DoneEvent>(*event)) return;
            if (auto* ready = std::get_if<InventoryEvent>(&*event)) inventory = ready->inventory;
            if (const std::string* line = testing::log_text(*event)) lines.push_back(*line);
        }
    };
    const auto back_to_kestrabel = [&] {
        kestrabel.activateWindow();
        kestrabel.raise();
        for (auto end = std::chrono::steady_clock::now() + 5s;
             !kestrabel.isActiveWindow() && std::chrono::steady_clock::now() < end;)
            QApplication::processEvents();
        return kestrabel.isActiveWindow();
    };
    post("open", nullptr, false);  // the browser comes forward, where a person signs in
    ASSERT_TRUE(back_to_kestrabel());
    post("review", nullptr, true);
    ASSERT_TRUE(inventory.is_object());
    post("run", create_selection(inventory, defaults(inventory)), true);
    const auto saved = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Saved: ", 0) == 0;
    });
    EXPECT_EQ(saved, 7);  // five files and one export of each project
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("FAILED", 0) == 0; }),
              0);
    EXPECT_GT(looks, 10);
    EXPECT_EQ(active, looks) << "the browser was the active window at " << looks - active << " of "
                             << looks << " looks";
    std::cout << "Kestrabel's window active at " << active << " of " << looks << " looks\n";
    if (HasFailure()) {
        for (const auto& line : lines)
            std::cerr << "log: " << line << "\n";
    }
}

}  // namespace
}  // namespace kestrabel
