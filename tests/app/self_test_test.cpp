/*
 * Starts the real program with --self-test and checks its exit code, the JSON report it writes and
 * the messages it logs. SelfTest adds a report path under dir and a helper that waits for the
 * program to end, so a report is read after its writer is gone. The tests run an installed copy or
 * the program in the build folder. The last test calls check_window() inside the test process
 * instead and records show events through a filter on the application.
 */
#include "app/self_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "automation/browser_runtime.h"
#include "program.h"
#include "qt_application.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using testing::application;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const CHROMIUM = "KESTRABEL_BROWSER=/usr/bin/chromium";

class SelfTest : public Program {
protected:
    fs::path report() const { return dir / "report.json"; }
    int run(const fs::path& program, std::vector<std::string> environment) {
        return wait_exit(start(program, {"--self-test", path_text(report())}, environment));
    }
};

TEST_F(SelfTest, AnInstalledProgramPassesAndReportsInOrder) {
    const fs::path program = install_program();
    // A state folder outside ASCII shows the report's escapes.
    const fs::path state_parent = dir / "lokal-\xC3\xBC";
    ASSERT_EQ(run(program, {CHROMIUM, "LOCALAPPDATA=" + path_text(state_parent)}), 0);

    const std::string text = read_text_file(report());
    // The raw text is tested before parsing, because the parser would turn escapes back into
    // characters. Unsigned matters: as a signed char the byte 0xC3 is -61 and would pass as below
    // 0x80.
    for (unsigned char c : text)
        ASSERT_LT(c, 0x80) << "every character outside ASCII is escaped";
    EXPECT_THAT(text, HasSubstr("lokal-\\u00fc"));
    EXPECT_THAT(text, StartsWith("{\n  \"ok\": true,\n"));
    const Json parsed = parse_json(text);
    // The expected order is not alphabetical ("ok" precedes "frozen"), so a Json type that sorts
    // its keys would fail here.
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "frozen", "version", "runtime_version",
                                              "driver_version", "manifest_files_verified",
                                              "state_folder", "tls", "gui", "browser_driver",
                                              "runtime_prefix", "runtime_paths"}));
    EXPECT_EQ(parsed["ok"], true);
    EXPECT_EQ(parsed["frozen"], true);
    EXPECT_EQ(parsed["version"], "0.7.0-preview");
    EXPECT_THAT(parsed["runtime_version"].get<std::string>(), HasSubstr("libstdc++"));
    EXPECT_THAT(parsed["driver_version"].get<std::string>(),
                ::testing::MatchesRegex("Kestrabel driver [0-9.]+, DevTools protocol [0-9.]+, "
                                        "(Headless)?Chrome/[0-9.]+"));
    EXPECT_EQ(parsed["manifest_files_verified"], 1);
    EXPECT_EQ(parsed["state_folder"], path_text(state_parent / "Quorvel" / "Kestrabel"));
    EXPECT_THAT(parsed["tls"].get<std::string>(), StartsWith("OpenSSL 3."));
    EXPECT_EQ(parsed["gui"], "passed");
    EXPECT_EQ(parsed["browser_driver"], "passed");
    EXPECT_EQ(parsed["runtime_prefix"], path_text(dir));
    const Json& paths = parsed["runtime_paths"];
    ASSERT_TRUE(paths.is_array());
    ASSERT_GE(paths.size(), 2u) << "the program's folder and its libraries' folders";
    EXPECT_EQ(paths[0], path_text(dir / "bin"));
    bool libraries_listed = false;
    // One folder holding libc.so.6 is enough, since its place differs between systems.
    for (const auto& folder : paths)
        libraries_listed |= fs::exists(path_from_text(folder.get<std::string>()) / "libc.so.6");
    EXPECT_TRUE(libraries_listed) << text;
}

TEST_F(SelfTest, FromTheBuildFolderNothingIsVerified) {
    const fs::path built = path_from_text(*env_text("KESTRABEL_BINARY_DIR")) / "src/app/kestrabel";
    ASSERT_EQ(run(built, {CHROMIUM}), 0) << log_text();
    const Json parsed = read_json_file(report());
    EXPECT_EQ(parsed["frozen"], false);
    EXPECT_EQ(parsed["manifest_files_verified"], 0);
    // A build has no bin folder, so the prefix is the program's own folder; for the installed copy
    // it is the parent of bin.
    EXPECT_EQ(parsed["runtime_prefix"], path_text(built.parent_path()));
}

TEST_F(SelfTest, AFailedCheckExitsWithOneAndLeavesAnEarlierReport) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::function<void()> damage;
        fs::path report;
        std::string logged;
    };
    const fs::path program = install_program();
    std::vector<Case> cases = {
        {"no browser at all",
         {"KESTRABEL_BROWSER=/nonexistent/msedge"},
         [] {},
         report(),
         "The browser program /nonexistent/msedge does not exist."},
        {"report in a missing folder", {CHROMIUM}, [] {}, dir / "missing/report.json", "Could not"},
        {"changed program file",
         {CHROMIUM},
         [&] {
             // The line is well formed but its digest is not the program's, so the check fails
             // without the binary being touched.
             write_text_file(dir / INSTALLATION_MANIFEST,
                             std::string(64, '0') + "  bin/kestrabel\n");
         },
         report(),
         "bin/kestrabel has been changed."},
    };
    // With no browser named in the environment, this case needs a machine without Edge.
    if (!channel_executable("msedge")) {
        cases.push_back(
            {"no Edge installed", {}, [] {}, report(), "Microsoft Edge is not installed here"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text_file(report(), "earlier");
        // All cases share one installation, so the manifest is saved before the damage and put
        // back at the end of the round.
        const std::string manifest = read_text_file(dir / INSTALLATION_MANIFEST);
        c.damage();
        // The log keeps the output of earlier cases; searching from this offset stops an old
        // message from satisfying a later case.
        const size_t before = log_text().size();
        // run() always passes report(), but one case needs another path, so the program is started
        // directly.
        EXPECT_EQ(wait_exit(start(program, {"--self-test", path_text(c.report)}, c.environment)),
                  1);
        EXPECT_THAT(log_text().substr(before), HasSubstr(c.logged));
        EXPECT_EQ(read_text_file(report()), "earlier");
        write_text_file(dir / INSTALLATION_MANIFEST, manifest);
    }
}

// Notes every widget that is about to be shown.
class ShowRecorder : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A widget without a name still adds an empty entry, so the count stays right.
        if (event->type() == QEvent::Show) shown.push_back(watched->objectName().toStdString());
        // Returning false lets the event travel on, so recording does not change what the window
        // check does.
        return false;
    }
    std::vector<std::string> shown;
};

TEST_F(Startup, TheWindowCheckShowsNothing) {
    set_env("LOCALAPPDATA", path_text(dir / "local"));
    QApplication& app = application();
    ShowRecorder recorder;
    app.installEventFilter(&recorder);
    EXPECT_NO_THROW(check_window());
    app.removeEventFilter(&recorder);
    EXPECT_TRUE(recorder.shown.empty()) << recorder.shown.size() << " widgets were shown";
    // Also catches a top-level window that is still visible after the check.
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(widget->isVisible());
}

}  // namespace
}  // namespace kestrabel
