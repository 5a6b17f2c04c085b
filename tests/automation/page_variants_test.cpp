// Both phases on every way the simulated pages' controls can answer a person: by click and by
// key (standard), only to a real pointer's click, menus that open as the pointer goes down,
// lists that close only on a click outside them, and the Express commit button inside a
// wrapper of the same id. Each phase does all of its work on each; the browser is worked
// without a real click wherever the page allows it, and the log says when it did not.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "automation/adobe_browser.h"
#include "automation/express_exporter.h"
#include "automation/express_queue.h"
#include "support/headless_browser.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

const std::string CLICKS_ONLY =
    "This Adobe page answers some of its buttons only to a real click, so its browser window "
    "may come to the front while Kestrabel works. Leave it open; click your own window to go "
    "on working there.";

const char* const PROJECT = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000001";

class PageVariants : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : lines_)
                std::cerr << "log: " << line << "\n";
        }
    }
    void start(Json tree) {
        tree["session"]["signed_in"] = true;
        tree["session"]["controls"] = GetParam();
        sim_ = std::make_unique<testing::Simulator>(tree, "variants");
        browser_ = std::make_unique<testing::HeadlessBrowser>(*sim_);
    }
    LogFunction log() {
        return [this](const std::string& line) { lines_.push_back(line); };
    }
    bool logged(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Only the page that refuses every quiet way needs a real click.
    void expect_quiet_unless_pointer_only() const {
        EXPECT_EQ(logged(CLICKS_ONLY), std::string(GetParam()) == "pointer-only");
    }

    std::unique_ptr<testing::Simulator> sim_;
    std::unique_ptr<testing::HeadlessBrowser> browser_;
    StopFlag stop_;
    std::vector<std::string> lines_;
    TempFolder dest_{"variants"};
};

// From a grid view filtered to another type, as a returning person may have left it: the
// filter is put back, the list view chosen, every folder listed and every file fetched
// through its row's menu.
TEST_P(PageVariants, EveryFileIsListedAndDownloaded) {
    const Json file = {{"size", 3000}, {"modified", "Mar 5, 2024"}};
    Json docs = {{"name", "Docs"}, {"items", Json::array()}};
    for (const char* name : {"a.png", "b.pdf", "c.psd"}) {
        Json item = file;
        item["name"] = name;
        docs["items"].push_back(item);
    }
    Json top = file;
    top["name"] = "top.png";
    start({{"session", {{"view", "grid"}, {"type_filter", "Photoshop"}}}, {"items", {docs, top}}});
    AdobeBrowser files(*browser_->context, log(), stop_);
    files.page.go_to(home_url());
    const Json inventory = files.scan(dest_.path);
    EXPECT_EQ(inventory["files"].size(), 4u);
    DownloadRequest request;
    request.destination = dest_.path;
    const DownloadTally tally = files.download(request);
    EXPECT_EQ(tally.saved, 4);
    EXPECT_EQ(tally.failed, 0);
    for (const fs::path name : {"Docs/a.png", "Docs/b.pdf", "Docs/c.psd", "top.png"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(dest_.path / name));
    }
    expect_quiet_unless_pointer_only();
}

// Each kind is exported by choosing its format in the dialog: the option list is opened, the
// format taken, the list out of the way, and the export started by the dialog's own button.
TEST_P(PageVariants, EveryExpressKindIsExported) {
    const Json formats = {"PSD", "PNG",  "PDF Standard",
                          "MP4", "PPTX", {{"label", "GIF"}, {"disabled", true}}};
    start(
        {{"items", {{{"name", "Poster"}, {"id", PROJECT}, {"express", {{"formats", formats}}}}}}});
    const Json item = {
        {"id", PROJECT}, {"name", "Poster"}, {"type", "Adobe Express"}, {"folders", Json::array()}};
    const Json source = {{"version", 1},
                         {"snapshot", "0123456789abcdef0123456789abcdef"},
                         {"files", Json::array()},
                         {"unsupported", {item}},
                         {"express_formats", {"psd", "png", "pdf", "mp4", "pptx"}}};
    const fs::path source_path = dest_.path / "source.json";
    std::ofstream(source_path) << source.dump(2);
    const fs::path express = dest_.path / "Express";
    ExpressExporter exporter(*browser_->context, log(), stop_);
    exporter.page.go_to(EXPRESS_HOME);
    const ExportTally tally = exporter.run(source_path, express);
    EXPECT_EQ(tally.saved, 5);
    EXPECT_EQ(tally.failed, 0);
    const fs::path folder = express / project_folder(item);
    for (const char* kind : {"psd", "png", "pdf", "mp4", "pptx"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(fs::is_regular_file(folder / NAMES.at(kind)));
    }
    expect_quiet_unless_pointer_only();
}

INSTANTIATE_TEST_SUITE_P(Controls, PageVariants,
                         ::testing::Values("standard", "pointer-only", "pointer-down",
                                           "outside-click", "wrapper-id"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace kestrabel
