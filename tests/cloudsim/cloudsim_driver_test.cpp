// The simulated pages worked through the program's browser driver, the way the automation
// works Adobe's pages: sign-in, list view, filters, the virtual list, row downloads and the
// Express Download panel.
#include <sys/stat.h>

#include "cloudsim_fixture.h"
#include "automation/adobe_browser.h"
#include "driver/browser.h"

namespace kestrabel::cloudsim::testing {
namespace {

using namespace std::chrono_literals;
const char* CHROMIUM = "/usr/bin/chromium";

// Every test calls start() first, because the session it passes decides how the simulated account
// begins. After that page() and files() drive the same page, so a test can mix raw clicks with the
// program's own automation.
class CloudsimDriver : public ::testing::Test {
protected:
    void start(const Json& session) {
        struct stat st;
        if (::stat(CHROMIUM, &st) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
        sim_ = std::make_unique<Simulator>(fault_tree(session), "driver");
        LaunchOptions options;
        options.executable = CHROMIUM;
        options.headless = true;
        // These arguments come from the running simulator, so it has to be created before the
        // browser is launched.
        options.extra_args = sim_->browser_args();
        browser_ = std::make_unique<Browser>(driver_.launch(options));
        context_ = std::make_unique<BrowserContext>(browser_->new_context());
        // files() builds the AdobeBrowser on first use from *context_, so the context must exist
        // before this line, and page_ is taken from it so that both work on one page.
        page_ = std::make_unique<Page>(files().page);
        downloads_ = temp_folder("driver-downloads");
    }
    void TearDown() override {
        // The automation goes before the browser it works in. The simulator is a member and lasts
        // until the fixture is destroyed, so it is still there while the browser closes.
        files_.reset();
        if (browser_) browser_->close();
        if (!downloads_.empty()) std::filesystem::remove_all(downloads_);
    }

    Page& page() { return *page_; }
    void open_folder(const std::string& id) {
        page().go_to("https://assets.adobe.com/files/id/" + id + "?view=difolder");
    }
    Locator rows() { return page().locator(std::string(ROWS)).visible(); }
    // The identifier is quoted in the selector because it contains colons, which an unquoted
    // attribute value may not. Unlike rows(), this does not ask for visibility.
    Locator row(const std::string& id) {
        return page().locator(".cdo-ListItem[data-element-id=\"" + id + "\"]");
    }

    // The program's own files-page automation, on the test's page.
    AdobeBrowser& files() {
        if (!files_) files_ = std::make_unique<AdobeBrowser>(*context_, nullptr, stop_);
        return *files_;
    }

    // The row's own Download entry, reached the way the download phase reaches it.
    std::string download_row(const Json& item, std::string* suggested = nullptr,
                             std::string* failure = nullptr) {
        Locator found = files().locate(item);
        files().page.press("Escape");
        found.locator("#CDOItem_ActionMenu").click();
        // The click is passed in as a function so that the wait for a download surrounds it; a
        // click made beforehand could start the download before anyone was waiting for it.
        Download download = files().page.expect_download(
            [&] { found.get_by_test_id("cdo-action-menu-item-download").click(); }, 60000ms);
        auto path = downloads_ / "file";
        // Every call saves to the same path, so the bytes are read back and returned before
        // another row can replace them.
        download.save_as(path);
        if (suggested) *suggested = download.suggested_filename();
        // Filled only when the caller passes a pointer. A transfer that broke off is reported
        // through this text, not through the returned bytes.
        if (failure) *failure = download.failure();
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Members are destroyed in reverse order, so the driver outlives the browser launched from it.
    // The stop flag is destroyed before files_ would be, which is harmless only because TearDown
    // has already reset files_.
    Driver driver_;
    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<Browser> browser_;
    std::unique_ptr<BrowserContext> context_;
    std::unique_ptr<Page> page_;
    std::unique_ptr<AdobeBrowser> files_;
    StopFlag stop_;
    std::filesystem::path downloads_;
};

std::string host_of(const std::string& url) {
    auto start = url.find("://") + 3;
    return url.substr(start, url.find_first_of(":/?", start) - start);
}

TEST_F(CloudsimDriver, SignInOnTheOtherHostLeadsBackToYourFiles) {
    start({{"signed_in", false}, {"view", "list"}});
    page().go_to(sim_->line()["start_url"]);
    EXPECT_EQ(host_of(page().url()), SIGNIN_HOST);
    page().get_by_role("button", "Continue").click();
    page().wait_for_url([](const std::string& url) { return host_of(url) == FILES_HOST; }, 20000ms);
    rows().first().wait_for_visible(20000ms);
    // The account's top level in fault_tree() has 13 folders and projects and the file top.pdf, so
    // adding an entry there changes this number.
    EXPECT_EQ(rows().count(), 14);

    // Signed out mid-run: the next page load goes back to the sign-in host.
    sim_->control({{"sign_out", true}});
    open_folder(PLAIN_ID);
    page().wait_for_url([](const std::string& url) { return host_of(url) == SIGNIN_HOST; },
                        20000ms);
}

TEST_F(CloudsimDriver, TypeFilterSearchAndListViewAreRepairedLikeAPersonWould) {
    // The session starts with three things in the way of a full list: grid view, a leftover search
    // and a type filter. The test undoes them one at a time through the controls on the page.
    start({{"signed_in", true},
           {"view", "grid"},
           {"search", "sample.p"},
           {"type_filter", "Adobe Express"}});
    open_folder(PLAIN_ID);
    // This pattern matches whichever type is chosen, because the button's name begins with the
    // current choice. The anchored patterns below tell the choices apart.
    Locator filter_button = page().get_by_role("button", Regex{"Filter assets by type"}).visible();
    filter_button.first().wait_for_visible(20000ms);
    Locator all_types =
        page().get_by_role("button", Regex{"^All types\\s+Filter assets by type$"}).visible();
    EXPECT_EQ(all_types.count(), 0);
    EXPECT_EQ(page()
                  .get_by_role("button", Regex{"^Adobe Express\\s+Filter assets by type$"})
                  .visible()
                  .count(),
              1);
    filter_button.first().click(5000ms);
    page().get_by_role("option", "All types").click(5000ms);
    all_types.first().wait_for_visible(5000ms);

    Locator search = page().get_by_role("searchbox", "Search").visible();
    EXPECT_EQ(search.first().input_value(), "sample.p");
    search.first().fill("");
    EXPECT_EQ(rows().count(), 0) << "grid view shows no list rows";
    page().locator("#ViewToggles_viewListButton").visible().first().click(5000ms);
    // 21 is the length of PLAIN_KINDS, the whole folder. It is reached only when the filter and
    // the search are both cleared and the list view is on.
    page().wait_for_function("() => document.querySelectorAll('.cdo-ListItem').length === 21",
                             nullptr, 20000ms);
    EXPECT_EQ(page().get_by_role("grid").count(), 1);

    open_folder(EMPTY_ID);  // the view choice is remembered, like the real app's preference
    page()
        .get_by_text(Regex{"^No (?:compatible )?files to show$"})
        .visible()
        .first()
        .wait_for_visible(20000ms);
}

TEST_F(CloudsimDriver, ScrollingTheVirtualListReachesEveryRow) {
    start({{"signed_in", true}, {"view", "list"}});
    open_folder(LONG_ID);
    // The folder was opened with plain colons in its address, so the encoded form appears only
    // after the address has been rewritten.
    page().wait_for_url(
        [](const std::string& url) {
            return url.find("urn%3Aaaid%3Asc%3AUS%3A") != std::string::npos;
        },
        20000ms);
    rows().first().wait_for_visible(20000ms);
    std::vector<Json> seen = files().scan_folder();
    ASSERT_EQ(seen.size(), 600u);
    // Checks order and position as well as completeness. Rows are 48 high, so "Long 0.png" sits at
    // 0 and "Long 599.png" at 28752; a skipped or repeated row would shift everything after it.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["name"], "Long " + std::to_string(i) + ".png");
        EXPECT_EQ(seen[i]["offset"], 48 * i);
    }
    // Counts rows in the document, visible or not. If all 600 were present at once, the scan above
    // would have passed without scrolling.
    EXPECT_LT(page().locator(std::string(ROWS)).count(), 60) << "the list rendered far more rows than it shows";

    open_folder(TRICKLE_ID);
    rows().first().wait_for_visible(20000ms);
    // The folder hands out 40 rows at a time with a 700 ms delay, so 170 rows take five portions.
    // A scan that stopped on first reaching the bottom would return fewer.
    EXPECT_EQ(files().scan_folder().size(), 170u) << "rows arriving late at the bottom were missed";
}

TEST_F(CloudsimDriver, RowDownloadsDeliverTheTreeBytes) {
    Json tree = fault_tree();
    start({{"signed_in", true}, {"view", "list"}});
    // The same items that start() gives the simulator, loaded a second time, so the expected name,
    // size and content can be looked up by the identifier a row shows. An unknown identifier makes
    // at() throw.
    Tree model = load_tree(tree);
    open_folder(PLAIN_ID);
    rows().first().wait_for_visible(20000ms);
    Json listed = files().scan_folder();
    ASSERT_EQ(listed.size(), model.entries.at(PLAIN_ID).children.size());
    for (const Json& item : listed) {
        const Entry& e = model.entries.at(item["id"]);
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(item["downloadable"].get<bool>());
        std::string suggested;
        // The expected bytes are generated again from content kind, identifier and size, so
        // nothing has to be stored to compare a download in full.
        EXPECT_EQ(download_row(item, &suggested), make_content(e.content, e.id, e.size));
        EXPECT_EQ(suggested, e.name);
    }
    // The simulator's own record agrees: one download per row, none repeated.
    EXPECT_EQ(sim_->state()["downloads"].size(), listed.size());
}

TEST_F(CloudsimDriver, FaultyDownloadsReachTheBrowserAsTheySay) {
    start({{"signed_in", true}, {"view", "list"}});
    open_folder(FAULTS_ID);
    rows().first().wait_for_visible(20000ms);
    std::map<std::string, Json> by_name;
    for (const Json& item : files().scan_folder())
        by_name[item["name"]] = item;

    // The row is called page.png, yet an HTML page arrives. The browser sees this as an ordinary
    // download, so only the contents give it away.
    EXPECT_EQ(download_row(by_name["page.png"]).rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(download_row(by_name["empty.pdf"]).empty());
    std::string suggested, failure;
    download_row(by_name["broken.pdf"], nullptr, &failure);
    EXPECT_FALSE(failure.empty()) << "a broken-off transfer completed";
    download_row(by_name["photo.jpeg"], &suggested);
    EXPECT_EQ(suggested, "photo.png");
    download_row(by_name["evil.psd"], &suggested);
    // The simulator suggests "../../escape/evil.psd"; the name that comes through must hold no
    // slash.
    EXPECT_EQ(suggested.find('/'), std::string::npos);
    EXPECT_FALSE(by_name["board.idea"]["downloadable"].get<bool>());
    EXPECT_EQ(
        row(by_name["board.idea"]["id"]).get_by_test_id("cdo-action-menu-item-download").count(),
        0);

    // The page opened a second time: the renamed file shows its new name.
    open_folder(FAULTS_ID);
    rows().first().wait_for_visible(20000ms);
    // The row is looked up by its identifier, which stays the same while the name changes. The
    // scan above was the first listing and still found before.png.
    EXPECT_EQ(row(by_name["before.png"]["id"]).locator(".cdo-name").inner_text(), "after.png");
}

// The first paint is held far longer than the test runs, so the loading state cannot have
// passed by the time it is looked at; the hold ends when the simulator stops.
TEST_F(CloudsimDriver, SlowFirstPaintShowsNoRowsWhenTheDocumentHasLoaded) {
    start({{"signed_in", true}, {"view", "list"}, {"first_paint_ms", 600000}});
    page().go_to(sim_->line()["start_url"]);
    page().get_by_role("progressbar", "Loading").wait_for_visible(20000ms);
    EXPECT_EQ(rows().count(), 0) << "the first paint was not slow";
}

TEST_F(CloudsimDriver, StuckPagesShowNoRowsWhenTheirDocumentHasLoaded) {
    start({{"signed_in", true}, {"view", "list"}});
    // The same text marks a truly empty folder in the list view test, so its absence matters as
    // much as the absence of rows: a folder that is still loading must not pass for an empty one.
    Locator empty_text = page().get_by_text(Regex{"^No (?:compatible )?files to show$"}).visible();
    open_folder(NEVER_ID);
    page().get_by_role("progressbar", "Loading files").wait_for_visible(20000ms);
    EXPECT_EQ(rows().count() + empty_text.count(), 0);

    page().go_to("https://new.express.adobe.com/id/" + STUCK_ID);
    // is_visible answers at once and does not wait, so this tells what the page shows right after
    // loading. The button must be missing while the loading sign is there.
    EXPECT_FALSE(page().locator("#download-btn").is_visible());
    EXPECT_TRUE(page().get_by_role("progressbar", "Loading your project").is_visible());
}

TEST_F(CloudsimDriver, ExpressDownloadPanelExportsTheChosenFormat) {
    start({{"signed_in", true}});
    page().go_to("https://new.express.adobe.com/id/" + PROJECT_ID);
    page().locator("#download-btn").wait_for_visible(20000ms);
    EXPECT_EQ(page().locator("#document-title").inner_text(), "Poster");
    // Joins two conditions, the button role and the identifier, so the element must satisfy both.
    Locator commit = page().get_by_role("button").matching(page().locator("#dialog-download-btn"));
    page().locator("#download-btn").click(15000ms);
    commit.wait_for_visible(20000ms);
    page().get_by_role("button", Regex{"file format", "i"}).visible().first().click();
    Locator options = page().get_by_role("option").visible();
    options.first().wait_for_visible(15000ms);
    std::vector<std::pair<std::string, bool>> offered;
    // A missing aria-disabled attribute counts as enabled; only the exact value "true" marks a
    // format as unavailable.
    for (const Locator& option : options.all())
        offered.emplace_back(option.inner_text(),
                             option.get_attribute("aria-disabled").value_or("") == "true");
    // The order is that of the formats list of "Poster" in fault_tree(): index 3 is PDF Standard,
    // and index 7 is GIF, the one marked disabled.
    ASSERT_EQ(offered.size(), 8u);
    EXPECT_EQ(offered[3], std::make_pair(std::string("PDF Standard"), false));
    EXPECT_EQ(offered[7], std::make_pair(std::string("GIF"), true));
    // Two layers are open, the format list and the panel under it, hence two presses before the
    // commit button is hidden.
    page().press("Escape");
    page().press("Escape");
    commit.wait_for_hidden(5000ms);

    page().locator("#download-btn").click(15000ms);
    commit.wait_for_visible(20000ms);
    page().get_by_role("button", Regex{"file format", "i"}).visible().first().click();
    page().get_by_role("option", "PNG").click();
    Download download = page().expect_download([&] { commit.click(15000ms); }, 60000ms);
    auto path = downloads_ / "export";
    download.save_as(path);
    // The suggested name joins the project's title with the extension of the chosen format.
    EXPECT_EQ(download.suggested_filename(), "Poster.png");
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
}

}  // namespace
}  // namespace kestrabel::cloudsim::testing
