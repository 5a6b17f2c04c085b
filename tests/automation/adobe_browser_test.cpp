// The files-page automation worked against the simulated Adobe pages in a real browser:
// readiness, the harvest of one folder, the resumable scan and the regular downloads.
#include "automation/adobe_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "automation/hosts.h"
#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "store/storage.h"
#include "support/headless_browser.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;
using testing::Simulator;
namespace fs = std::filesystem;

// Pads the number to twelve digits, so id_of(21) ends in 000000000021 and the same number gives
// the same identifier everywhere in the tests. Any int fits the twelve places, even a negative
// one, so the text keeps one length and stays inside the buffer.
std::string id_of(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "urn:aaid:sc:US:00000000-0000-4000-8000-%012d", n);
    return text;
}

// The faults member is left out when there are none, so a plain entry differs from a faulty one by
// the member's absence and not by an empty object.
Json file_entry(const std::string& name, int size = 2000, Json faults = Json::object()) {
    Json item = {{"name", name}, {"size", size}, {"modified", "Mar 5, 2024"}};
    if (!faults.empty()) item["faults"] = faults;
    return item;
}

// The folder's identifier comes from a number, which lets a test open the folder directly with
// open(id) and lets another entry point at it with a link.
Json folder_entry(const std::string& name, int id, Json items, Json faults = Json::object()) {
    Json folder = {{"name", name}, {"id", id_of(id)}, {"items", items}};
    if (!faults.empty()) folder["faults"] = faults;
    return folder;
}

// Names count from 0 and sizes rise by one byte: numbered("n", 12) gives "n 0.png" with 700 bytes
// up to "n 11.png" with 711. A count of 0 gives an empty array.
Json numbered(const std::string& stem, int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(file_entry(stem + " " + std::to_string(i) + ".png", 700 + i));
    return list;
}

// Overwrites signed_in whatever the caller passed, but sets the view only where the caller chose
// none, so a test can ask for {"view", "grid"} and keep it.
Json tree_of(Json items, Json session = Json::object()) {
    session["signed_in"] = true;
    if (!session.contains("view")) session["view"] = "list";
    return {{"session", session}, {"items", items}};
}

// Reads in binary mode so that the byte order mark and the \r\n line ends reach the comparison
// unchanged. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits at \r\n without reading quotes, so a line break inside a quoted field would start a new
// element. A closing \r\n adds no empty element: "a\r\nb\r\n" gives "a" and "b". An absent or
// empty file gives an empty vector.
std::vector<std::string> csv_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::string text = read_text(path), line;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find("\r\n", start);
        // A last line without its \r\n runs to the end of the text. The start then moves past the
        // size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Holds one simulator, one browser that talks to it and one automation object that drives that
// browser, each depending on the one before. Nothing is running until a test calls start, and
// files() and page() must not be used before that. The log and the stop flag belong to the test
// and outlive a restart of the browser.
class FilesPage : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from this function alone. Googletest then leaves the test body out but
        // still calls TearDown, which copes with pointers that were never filled.
        if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    }
    void TearDown() override {
        // The log is printed for a failed test only, since it is the quickest way to see how far
        // the automation came.
        if (HasFailure()) {
            for (const auto& line : lines_)
                std::cerr << "log: " << line << "\n";
        }
        // The members are destroyed in reverse order of declaration, so stop_, lines_ and on_line_
        // would go before files_, whose log callback uses two of them. Resetting here ends the
        // automation first, and then the browser it works in.
        files_.reset();
        headless_.reset();
    }

    // May be called several times in one test, and each call gives a fresh simulator, browser and
    // automation object. The lines logged so far and the stop flag are kept, so a test that
    // compares the log exactly clears it first.
    void start(const Json& tree) {
        // The automation holds the context of the browser, so it has to go before the browser
        // does.
        files_.reset();
        headless_.reset();  // its addresses lead to the simulator it was made for
        sim_ = std::make_unique<Simulator>(tree, "files");
        open_browser();
    }
    // Restarts the browser against the same simulator, whose state therefore carries over, or
    // makes the first one. The automation object is new each time: settings such as ready_limit,
    // type_filter or progress made on the old one are gone and must be set again.
    void open_browser() {
        files_.reset();
        if (headless_) {
            headless_->relaunch();
        } else {
            headless_ = std::make_unique<testing::HeadlessBrowser>(*sim_);
        }
        files_ = std::make_unique<AdobeBrowser>(
            *headless_->context,
            [this](const std::string& line) {
                // The line is stored before the hook runs, so the log also holds the line on which
                // a test chose to pause or to close the browser. The hook runs inside the
                // automation's own call, which is what lets a test act at an exact point of a scan
                // or download.
                lines_.push_back(line);
                if (on_line_) on_line_(line);
            },
            stop_);
    }
    AdobeBrowser& files() { return *files_; }
    // The page belongs to the current automation object, so a reference kept from before start or
    // open_browser would no longer be valid.
    Page& page() { return files_->page; }
    void home() { page().go_to(home_url()); }
    void open(int folder) { page().go_to(folder_url(id_of(folder))); }
    // Matches a whole line. Use logged_starting where the end of the line varies or where the
    // number of occurrences matters.
    bool logged(const std::string& text) const {
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }
    int logged_starting(const std::string& prefix) const {
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            // With position 0 given, rfind looks at the start of the line only, so a prefix that
            // appears later in the line does not count.
            return line.rfind(prefix, 0) == 0;
        }));
    }
    Json sim_state() const { return sim_->state(); }

    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<testing::HeadlessBrowser> headless_;
    std::unique_ptr<AdobeBrowser> files_;
    // Stays set until a test clears it, even across open_browser, so a run meant to resume after a
    // pause needs stop_.clear() first.
    StopFlag stop_;
    std::vector<std::string> lines_;
    // Hooks capture variables of the test by reference, and tests that go on after the event set
    // this back to null so that the resumed run is left alone.
    std::function<void(const std::string&)> on_line_;
};

// ---- Addresses ---------------------------------------------------------------------------

TEST(FilesAddresses, FolderAddressesAcceptOnlyIdentifierCharacters) {
    EXPECT_EQ(folder_url("urn:aaid:sc:US:1234abcd-0a_B"),
              "https://assets.adobe.com/files/id/urn:aaid:sc:US:1234abcd-0a_B?view=difolder");
    // Covers the empty identifier, the characters that would start a new path segment, a query or
    // a fragment, blanks, both quotes, and a letter outside ASCII. Each could change the meaning
    // of the address it is placed in.
    for (const char* bad : {"", "a/b", "a?b", "a b", "a\"b", "a'b", "a#b", "ü"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(
            {
                try {
                    folder_url(bad);
                } catch (const ValidationError& error) {
                    EXPECT_STREQ(error.what(), "Unexpected Adobe folder identifier.");
                    // Thrown on because EXPECT_THROW checks the type of the exception and would
                    // otherwise see none. The inner handler exists to compare the message.
                    throw;
                }
            },
            ValidationError);
    }
}

// No check that decides an address is Adobe's may be led by characters the browser reads
// otherwise: each of these would send the signed-in browser to another host, or could.
TEST(FilesAddresses, NoHostCheckTakesAnAddressTheBrowserReadsOtherwise) {
    // Browsers read a backslash in an https address as a slash, so the host of the first entry is
    // evil, while a reader that splits at the @ finds the Adobe host. They also drop tabs and line
    // breaks. The other entries carry a blank, a control character or a no-break space.
    const std::string hostile[] = {
        "https://evil\\@new.express.adobe.com/id/urn:aaid:sc:VA6C2:1",
        "https://evil\\@assets.adobe.com/files/id/urn:aaid:sc:US:1?view=difolder",
        "https://evil\\.new.express.adobe.com/id/X",
        "https:\\\\new.express.adobe.com/id/X",
        "https://new.express.adobe.com/id/X\\..\\..\\x",
        "https://assets.adobe.com/files\\..\\x",
        "https://new.express.adobe.com\t/id/X",
        "https://assets.adobe.com\n/files",
        "https://new.express.adobe.com/id/X Y",
        " https://assets.adobe.com/files",
        "https://assets.adobe.com/files\x01",
        "https://new.express.adobe.com/id/X\x7f",
        "https://assets.adobe.com/files\xc2\x9b",  // CSI, a C1 control
        "https://new.express.adobe.com/id/X\xc2\xa0",
    };
    // Each address is put to both hosts and to the files-page check, so an entry written for one
    // site must not slip through the check of the other.
    for (const auto& url : hostile) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(is_page_of(url, EXPRESS_HOST));
        EXPECT_FALSE(is_page_of(url, FILES_HOST));
        EXPECT_FALSE(is_files_page(url));
    }
    // The same backslash written as %5C is plain path data to a browser, so it is accepted. The
    // refusal concerns raw characters and not everything that decodes to them.
    EXPECT_TRUE(is_page_of("https://new.express.adobe.com/id/X%5Cy", EXPRESS_HOST));
    EXPECT_TRUE(is_files_page("https://assets.adobe.com/files/x%5C..%5Cy"));
    EXPECT_TRUE(is_page_of(home_url(), FILES_HOST) && is_files_page(home_url()));
}

// Where a page may be worked after a navigation, and where a session that ended has taken it.
TEST(FilesAddresses, OnlyAdobesOwnSitesCountAsWhereAPageMayEndOrAskForASignIn) {
    // The two answers are independent. A sign-in host is not outside Adobe yet means the session
    // has ended, a foreign host is outside without being a sign-in, and a blank or error page is
    // neither. The lookalike hosts show that "adobe.com" must be the end of the host and follow a
    // dot, and the http entry that the scheme counts too.
    const struct {
        const char* url;
        bool outside;
        bool sign_in;  // for either site
    } cases[] = {
        {"https://auth.services.adobe.com/signin?redirect_uri=x", false, true},
        {"https://ims-na1.adobelogin.com/ims/authorize", false, true},
        {"https://127.0.0.1:8443/__cloudsim/state", true, false},
        {"https://evil/@assets.adobe.com/files", true, false},
        {"https://adobe.com.evil.example/files", true, false},
        {"https://evil-adobe.com/files", true, false},
        {"http://assets.adobe.com/files/cloud-documents", true, false},
        {"about:blank", false, false},
        {"chrome-error://chromewebdata/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_outside_adobe(c.url), c.outside);
        EXPECT_EQ(left_for_sign_in(c.url, FILES_HOST), c.sign_in);
        EXPECT_EQ(left_for_sign_in(c.url, EXPRESS_HOST), c.sign_in);
    }
    EXPECT_FALSE(is_outside_adobe(home_url()));
    EXPECT_FALSE(left_for_sign_in(home_url(), FILES_HOST));
    // The answer depends on the site being worked: the files home is where it should be for the
    // files host, but for the Express host the same address means the page was taken away.
    EXPECT_TRUE(left_for_sign_in(home_url(), EXPRESS_HOST));
}

// ---- Readiness ---------------------------------------------------------------------------

TEST_F(FilesPage, ReadyRefusesAPageOffTheFilesPagesAtOnce) {
    start(tree_of(numbered("f", 3)));
    struct Case {
        std::string url;
        std::string path;  // moved to by the page itself, as a single-page app does
    };
    // The third case loads the real files page and then changes only its address, so the list is
    // there to be seen. It must be refused all the same, because the address decides and not what
    // the page shows.
    for (const Case& c : {Case{"about:blank", ""}, Case{"https://new.express.adobe.com/", ""},
                          Case{home_url(), "/elsewhere/files"}}) {
        SCOPED_TRACE(c.url + c.path);
        page().go_to(c.url);
        if (!c.path.empty()) {
            page().evaluate("(path) => history.replaceState(null, '', path)", c.path);
        }
        // Half of the regular waiting time is the bound, which tells a refusal made from the
        // address apart from one that came after waiting in vain for rows.
        const auto began = std::chrono::steady_clock::now();
        try {
            files().ready();
            // Adds a failure without leaving the test, so the remaining addresses are still tried.
            ADD_FAILURE() << "ready returned";
        } catch (const LayoutError& error) {
            EXPECT_STREQ(error.what(),
                         "Sign into Adobe and open Your files in the downloader browser first.");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, pace::READY_TIMEOUT / 2);
    }
}

// Where the browser ended decides, not the address it was sent to: a page that took it to
// another site is not worked, and no sign-in is asked for there.
TEST_F(FilesPage, ANavigationEndingOutsideAdobeIsRefusedPlainly) {
    start(tree_of(numbered("f", 3)));
    // The simulator's own port serves as the foreign site: it really answers, so the browser
    // arrives there instead of ending on an error page. The script below acts only on the "?away"
    // address, and its two-second loop keeps the files page from finishing its load before the
    // move takes hold.
    const std::string foreign =
        "https://127.0.0.1:" + std::to_string(sim_->port()) + "/__cloudsim/state";
    // The files page sends itself away before it finished loading, as a redirect would.
    page().add_init_script(R"(if (location.hostname === "assets.adobe.com" &&
        location.search === "?away") {
      location.replace()" + Json(foreign).dump() +
                           R"();
      const until = Date.now() + 2000;
      while (Date.now() < until) {}
    })");
    try {
        files().navigate(home_url() + "?away");
        ADD_FAILURE() << "navigate returned on " << page().url();
    } catch (const LayoutError& error) {
        // Caught ahead of the general handler so that a request to open Your files is reported as
        // what it is, and not just as a text that differs.
        ADD_FAILURE() << "a foreign page was taken for a sign-in: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), OUTSIDE_ADOBE);
    }
    // Confirms that the browser did arrive at the foreign address. Without this, a refusal made
    // before the move would pass as well.
    EXPECT_EQ(page().url().rfind("https://127.0.0.1:", 0), 0u) << page().url();
}

TEST_F(FilesPage, ReadyRepairsWhatAPersonWouldBeforeReturning) {
    struct Case {
        const char* what;
        Json session;
    };
    // Each case puts exactly one thing wrong, so a repair that fails can be told from the other
    // two by the trace.
    const Case cases[] = {
        {"grid view", {{"view", "grid"}}},
        {"search text", {{"search", "zzz"}}},
        {"another type filter", {{"type_filter", "Photoshop"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new simulator for each case, since ready changes the page's state and a repair made in
        // one case could hide a missing one in the next.
        start(tree_of(numbered("row", 4), c.session));
        home();
        files().ready();
        // All three results are checked in every case, so a repair that upsets something that was
        // right before is noticed too.
        EXPECT_GT(page().locator(std::string(ROWS)).visible().count(), 0);
        EXPECT_EQ(page().get_by_role("searchbox", "Search").input_value(), "");
        // The button's name holds the chosen type followed by its label, so this pattern finds it
        // only while the choice is "All types".
        EXPECT_EQ(page()
                      .get_by_role("button", Regex("^All types\\s+Filter assets by type$"))
                      .visible()
                      .count(),
                  1);
    }
}

// Every click ready makes, named by the button's id, its class for the type filter's own
// button, or "option" for an entry of the filter's list.
const char* const RECORD_CLICKS = R"(() => {
  window.recordedClicks = [];
  document.addEventListener("click", (event) => {
    const target = event.composedPath().find((node) => node.getAttribute &&
        (node.tagName === "BUTTON" || node.getAttribute("role") === "option"));
    window.recordedClicks.push(target ? target.id || target.getAttribute("role") ||
                                        target.className : "other");
  }, true);
})";

// A person clicks only what is wrong: nothing when the wanted type already shows, the filter
// and its option once when another type shows, and the list-view toggle never twice, even
// when the rows then never come.
TEST_F(FilesPage, ReadyClicksOnlyWhatNeedsRepairAndTheListToggleAtMostOnce) {
    // The clicks are compared as an ordered list, so one too many, one missing or two in the wrong
    // order all show. returns tells whether ready is expected to come back or to give up with the
    // layout message.
    struct Case {
        const char* what;
        Json session;
        Json faults;
        const char* wanted_type;
        std::vector<std::string> clicks;
        bool returns;
    };
    // An Express project gives the "Adobe Express" filter something to show. The tree has a plain
    // file beside it, so the unfiltered list differs from the filtered one.
    const Json express = {{"name", "Poster"}, {"express", {{"formats", {"PNG"}}}}};
    const Case cases[] = {
        {"the wanted type already shows",
         {{"type_filter", "Adobe Express"}},
         Json::object(),
         "Adobe Express",
         {},
         true},
        {"another type shows",
         {{"type_filter", "Photoshop"}},
         Json::object(),
         "Adobe Express",
         {"trigger", "option"},
         true},
        {"grid view whose rows never come",
         {{"view", "grid"}},
         {{"never_shows_rows", true}},
         "All types",
         {"ViewToggles_viewListButton"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json tree = tree_of({express, file_entry("a.png")}, c.session);
        // This fault concerns the list of the starting folder, so it is placed on the tree itself
        // and not on an entry.
        if (!c.faults.empty()) tree["faults"] = c.faults;
        start(tree);
        // Set after start, which makes a new automation object and would lose settings made
        // earlier.
        files().type_filter = c.wanted_type;
        // The third case runs to this limit, so it is kept short. The same limit has to be long
        // enough for the two cases that succeed.
        files().ready_limit = 2500ms;
        home();
        // Until the list is drawn the list-view toggle is clicked even in list view; this
        // test is about what ready clicks once the page shows its state.
        if (c.returns) {
            // Either a drawn row or the text shown for a list without files will do, since both
            // mean the page has taken up its state.
            page().wait_for_function(
                "() => !!document.querySelector('.cdo-ListItem[data-element-id]') || "
                "document.body.innerText.includes('files to show')");
        }
        // Installed after the navigation because a newly loaded document would not have it. It
        // listens in the capture phase, so it sees a click before the page's own handlers on the
        // clicked element can stop it.
        page().evaluate(RECORD_CLICKS);
        try {
            files().ready();
            EXPECT_TRUE(c.returns);
        } catch (const LayoutError& error) {
            EXPECT_FALSE(c.returns);
            EXPECT_STREQ(error.what(),
                         "Adobe has not shown file rows yet. In its browser window, open Your "
                         "files, clear search/type filters and choose list view beside Sort; then "
                         "resume. The scan is paused without marking any files as failed.");
        }
        // The record lives in the page's window, so reading it back also relies on ready having
        // worked in the same document, without loading the page anew.
        EXPECT_EQ(page().evaluate("() => window.recordedClicks").get<std::vector<std::string>>(),
                  c.clicks);
    }
}

TEST_F(FilesPage, ReadyReturnsOnAnEmptyFolderAndFailsPlainlyWhenRowsNeverCome) {
    // Both folders hold no entries and differ only in the fault. One says that it is empty, the
    // other shows nothing at all, and ready has to tell these apart.
    start(tree_of({folder_entry("Empty", 1, Json::array()),
                   folder_entry("Never", 2, Json::array(), {{"never_shows_rows", true}})}));
    open(1);
    files().ready();
    open(2);
    // Shortened only for the folder that runs into the limit. The empty one is recognised under
    // the regular limit.
    files().ready_limit = 1500ms;
    try {
        files().ready();
        ADD_FAILURE() << "ready returned on a folder without rows";
    } catch (const LayoutError& error) {
        // Only the start of the message is compared here, as its full text is checked where the
        // list toggle is tested.
        EXPECT_EQ(std::string(error.what()).rfind("Adobe has not shown file rows yet.", 0), 0u);
    }
}

TEST_F(FilesPage, ReadyAndTheHarvestStopAtTheNextPassWhenPaused) {
    start(tree_of(numbered("row", 3)));
    home();
    // Set before the call, so ready must look at the flag itself. The page is in good order, and a
    // ready that ignored the flag would simply return.
    stop_.set();
    try {
        files().ready();
        ADD_FAILURE() << "ready did not notice the pause";
    } catch (const Stopped& error) {
        EXPECT_STREQ(error.what(),
                     "Paused. Completed downloads are saved; resume the saved queue.");
    }
}

// ---- Harvest -----------------------------------------------------------------------------

TEST_F(FilesPage, HarvestCollectsEveryRowOfALongVirtualFolderOnceInOrder) {
    // Three ways a list can mislead a harvest: far more rows than are drawn at once, rows that
    // arrive 40 at a time after 700 ms (170 rows need five pages), and rows that stand there for
    // 1.5 seconds before they have names.
    start(tree_of({folder_entry("Long", 1, numbered("Long", 1000)),
                   folder_entry("Trickle", 2, numbered("Trickle", 170),
                                {{"page_size", 40}, {"page_delay_ms", 700}}),
                   folder_entry("Late", 3, numbered("Late", 5), {{"late_names_ms", 1500}})}));
    struct Case {
        int folder;
        const char* stem;
        int count;
    };
    for (const Case& c : {Case{1, "Long", 1000}, Case{2, "Trickle", 170}, Case{3, "Late", 5}}) {
        SCOPED_TRACE(c.stem);
        open(c.folder);
        std::vector<Json> rows = files().scan_folder();
        // Ends the test on a wrong count, because the loop below reads the rows by index.
        ASSERT_EQ(rows.size(), std::size_t(c.count));
        for (int i = 0; i < c.count; ++i) {
            // Comparing each name with its position finds a gap, a repeat and a swap alike. It
            // stops at the first mismatch, since one missing row shifts every later one and would
            // report up to a thousand.
            ASSERT_EQ(rows[i]["name"], std::string(c.stem) + " " + std::to_string(i) + ".png");
            EXPECT_EQ(rows[i]["type"], "PNG");
            EXPECT_EQ(rows[i]["downloadable"], true);
        }
        // Rows are 48 pixels apart, and the offset is the one of the latest sighting.
        EXPECT_EQ(rows[c.count - 1]["offset"].get<double>() - rows[0]["offset"].get<double>(),
                  48.0 * (c.count - 1));
        // The log grows over all three cases, but their counts differ, so each case can match only
        // its own line.
        EXPECT_TRUE(logged("Folder scanned: " + std::to_string(c.count) + " items."));
    }
}

TEST_F(FilesPage, HarvestGivesUpOnAListThatNeverEnds) {
    start(tree_of({folder_entry("Long", 1, numbered("Long", 600))}));
    open(1);
    // At 48 pixels a row, 600 rows are 28800 pixels high, far more than six steps cover. The limit
    // is thus reached while rows are still to come, and the harvest must throw instead of
    // returning the part it has.
    files().step_limit = 6;
    try {
        files().scan_folder();
        ADD_FAILURE() << "the harvest ended";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The folder scan did not reach the end. Queue was not saved.");
    }
}

// locate scrolls the grid to 100 pixels above the row's saved offset, never above the top.
TEST_F(FilesPage, LocateScrollsToJustAboveTheSavedOffset) {
    start(tree_of(numbered("row", 80)));
    home();
    // A real harvest supplies the offsets, so the third case works with a value that locate would
    // meet in a saved queue.
    const std::vector<Json> rows = files().scan_folder();
    ASSERT_EQ(rows.size(), 80u);
    struct Case {
        // An offset of 50 would give 50 - 100 = -50, which must become 0. Row 40 lies 40 * 48 =
        // 1920 pixels below the first row, so its target stays positive and shows the plain
        // subtraction.
        std::size_t index;
        double offset;
        double top;
    } cases[] = {{0, 50, 0}, {1, 50, 0}, {40, rows[40]["offset"].get<double>(), 0}};
    cases[2].top = cases[2].offset - 100;
    // Guards the third case: were its target 0 or less, it would repeat the first two and no
    // longer test the subtraction.
    ASSERT_GT(cases[2].top, 0);
    Locator grid = page().get_by_role("grid");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Moves the list away first. Otherwise a grid that already stood at the top would satisfy
        // the expected 0 without locate scrolling at all.
        grid.evaluate("(grid) => { grid.scrollTop = 1500; }");
        Json item = rows[c.index];
        // Changes a copy, so the harvested rows keep their offsets for the other cases.
        item["offset"] = c.offset;
        const Locator row = files().locate(item);
        EXPECT_TRUE(row.is_visible());
        EXPECT_EQ(grid.evaluate("(grid) => grid.scrollTop").get<double>(), c.top);
    }
}

TEST_F(FilesPage, HarvestOfAnEmptyFolderSaysSoAndNothingElse) {
    start(tree_of({folder_entry("Empty", 1, Json::array())}));
    open(1);
    // Cleared after the folder is opened, so that the comparison below covers the harvest alone.
    // Comparing the whole log also excludes a "Folder scanned" line with 0 items.
    lines_.clear();
    EXPECT_TRUE(files().scan_folder().empty());
    EXPECT_EQ(lines_, std::vector<std::string>{"Empty folder skipped."});
}

// ---- Scan --------------------------------------------------------------------------------

// Nested, shared, empty and never-listing folders, a file listed in two folders, an Express
// project, a file at the top.
Json nested_tree() {
    // Projects links to 20, the Shared folder that also stands at the top, and Deep links to 21,
    // the file inside Shared. Breadth first, Shared is listed before Deep, so the file is recorded
    // under /Shared and the later sighting adds nothing.
    return tree_of(
        {folder_entry("Projects", 10,
                      {file_entry("a.png"),
                       folder_entry("Deep", 11, {file_entry("deep.pdf"), {{"link", id_of(21)}}}),
                       {{"link", id_of(20)}}}),
         folder_entry("Shared", 20, {Json{{"name", "s.png"}, {"id", id_of(21)}, {"size", 2000}}}),
         folder_entry("Empty", 30, Json::array()),
         folder_entry("Never", 40, Json::array(), {{"never_shows_rows", true}}),
         {{"name", "Poster"}, {"express", {{"formats", {"PNG"}}}}},
         file_entry("top.pdf")});
}

// Gives each entry as its name, an @ and its folder path: "deep.pdf" in ["Projects", "Deep"]
// becomes "deep.pdf@/Projects/Deep", and an entry at the top ends with the @. Every entry needs
// both name and folders, because a const Json must not be read at a missing key.
std::vector<std::string> names_in(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
        out.push_back(item["name"].get<std::string>() + "@" + [&] {
            std::string path;
            for (const auto& f : item["folders"])
                path += "/" + f.get<std::string>();
            return path;
        }());
    return out;
}

// Starts each test on the home page of the nested tree, with an empty destination that lasts as
// long as the test. A test can therefore scan, stop and scan again into the same saved state.
class Scan : public FilesPage {
protected:
    void SetUp() override {
        FilesPage::SetUp();
        // The skip in the base class left only its own SetUp. Without this check the next line
        // would try to launch a browser that is not installed.
        if (IsSkipped()) return;
        start(nested_tree());
        // Every full scan of this tree runs into the folder that never lists, so this limit is
        // added to the time of each of them.
        files().ready_limit = 2000ms;
        home();
    }
    fs::path state() const { return dest_.path / ".adobe-backup"; }
    // Reads the file anew on each call, so a test sees the checkpoint as it is on disk at that
    // moment.
    Json checkpoint() const { return read_json_file(state() / "scan-in-progress.json"); }
    TempFolder dest_{"scan"};
};

TEST_F(Scan, ANestedTreeIsRecordedBreadthFirstWithEveryFileOnceAndTheFailedFolderKept) {
    std::vector<Progress> reports;
    // Stays in place until the end of the test, so it also observes the harvest made outside a
    // scan further down.
    files().progress = [&reports](const Progress& progress) { reports.push_back(progress); };
    const Json document = files().scan(dest_.path);
    // The order is that of the folders: the starting folder's own file first, then those of
    // Projects and Shared, and the nested Deep last although it was found inside the first
    // subfolder.
    EXPECT_EQ(names_in(document["files"]),
              (std::vector<std::string>{"top.pdf@", "a.png@/Projects", "s.png@/Shared",
                                        "deep.pdf@/Projects/Deep"}));
    EXPECT_EQ(names_in(document["unsupported"]), std::vector<std::string>{"Poster@"});
    EXPECT_EQ(document["unsupported"][0]["type"], "Adobe Express");
    // The failed folder is missing here, and Shared appears once although it was met at two
    // places.
    EXPECT_EQ(names_in(document["scan_state"]["completed"]),
              (std::vector<std::string>{"Starting folder@", "Projects@/Projects", "Shared@/Shared",
                                        "Empty@/Empty", "Deep@/Projects/Deep"}));
    EXPECT_TRUE(document["scan_state"]["pending"].empty());
    // Finished means that nothing is left to visit, not that everything was listed. The failed
    // folder shows in scan_incomplete and scan_errors instead.
    EXPECT_EQ(document["scan_state"]["finished"], true);
    EXPECT_EQ(document["scan_incomplete"], true);
    ASSERT_EQ(document["scan_errors"].size(), 1u);
    EXPECT_EQ(document["scan_errors"][0]["name"], "Never");
    EXPECT_EQ(document["scan_errors"][0]["error"].get<std::string>().rfind(
                  "Adobe has not shown file rows yet.", 0),
              0u);
    // Each item carries the address its folder was listed at.
    for (const auto& item : document["files"]) {
        EXPECT_NE(item["url"].get<std::string>().find("https://assets.adobe.com/files"),
                  std::string::npos);
    }
    // Reading an inventory fills in defaults, so the returned document is given the same defaults
    // before the two are compared. The checkpoint below is read as plain JSON and must match as it
    // is.
    EXPECT_EQ(read_inventory(state() / "queue.json"), inventory_with_defaults(document));
    EXPECT_EQ(checkpoint(), document);

    const auto failures = csv_lines(state() / "scan-failures.csv");
    // One failed folder gives one line, so this file has no heading line, unlike unsupported.csv.
    ASSERT_EQ(failures.size(), 1u);
    // The message contains commas, which is why its field opens with a quote.
    EXPECT_NE(failures[0].find("," + id_of(40) + ",Never,\"Adobe has not shown"),
              std::string::npos);
    // Compared byte for byte, so the byte order mark, the heading and the \r\n ends are fixed by
    // it. The first field of the second line is empty because the project lies at the top.
    EXPECT_EQ(read_text(state() / "unsupported.csv"),
              "\xEF\xBB\xBF"
              "Folder,Name,Type,Reason\r\n,Poster,Adobe Express,No Download action in Adobe "
              "file list\r\n");

    const auto partial = std::find(lines_.begin(), lines_.end(),
                                   "PARTIAL INVENTORY: 1 folders could not be scanned. Completed "
                                   "folders are kept; see .adobe-backup/scan-failures.csv.");
    ASSERT_NE(partial, lines_.end());
    // The line after the warning is read next, so it must exist before it is dereferenced.
    ASSERT_NE(partial + 1, lines_.end());
    EXPECT_EQ(*(partial + 1), "Ready: 4 downloadable files; 1 require another export workflow.");
    EXPECT_EQ(logged_starting("FOLDER FAILED — logged and moving on: Never: Adobe has not"), 1);
    EXPECT_TRUE(logged("Empty folder skipped."));

    // Where the scan stood as each folder began, and at its end; the failed folder is neither
    // done nor to go once it failed.
    ASSERT_GE(reports.size(), 2u);
    // Finds the first report that names the folder, which is the state at the moment the folder
    // began.
    const auto at = [&](const std::string& folder) {
        return std::find_if(reports.begin(), reports.end(),
                            [&](const Progress& p) { return p.current == folder; });
    };
    ASSERT_NE(at("Projects/Deep"), reports.end());
    // Starting folder, Projects, Shared and Empty are done by then, which makes 4. The one folder
    // still to go is Deep itself, since a folder counts as pending while it is being listed.
    EXPECT_EQ(at("Projects/Deep")->folders_done, 4);
    EXPECT_EQ(at("Projects/Deep")->folders_pending, 1);
    // Two entries from the top (top.pdf and Poster), a.png and s.png make 4. Unsupported entries
    // count as items, and deep.pdf brings the final number to 5.
    EXPECT_EQ(at("Projects/Deep")->items, 4);
    EXPECT_EQ(reports.front().folders_pending, 1);
    EXPECT_EQ(reports.front().items, 0);
    // Six folders were visited, and the failed one is missing from this count, so done and pending
    // together can fall short of the number met.
    EXPECT_EQ(reports.back().folders_done, 5);
    EXPECT_EQ(reports.back().folders_pending, 0);
    EXPECT_EQ(reports.back().items, 5);
    EXPECT_EQ(reports.back().current, "");
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].phase, "scan");
        // One start time for the whole scan, so that time spent can be worked out from any report.
        EXPECT_EQ(reports[i].started, reports.front().started);
        if (i > 0) {
            EXPECT_GE(reports[i].folders_done, reports[i - 1].folders_done);
            EXPECT_GE(reports[i].items, reports[i - 1].items) << "folder rows are not items";
        }
    }
    EXPECT_GT(reports.front().started, 0);
    // A harvest outside a scan reports nothing.
    reports.clear();
    home();
    files().scan_folder();
    EXPECT_TRUE(reports.empty());
}

TEST_F(Scan, APauseDuringAListingResumesThatFolderAndRecordsItsItemsOnce) {
    int listings = 0;
    on_line_ = [&](const std::string& line) {
        // The count rises only on a "Scanning: " line, as the second condition is not evaluated
        // for others. The third such line belongs to Shared, after the starting folder and
        // Projects, so the pause falls into a listing that has begun.
        if (line.rfind("Scanning: ", 0) == 0 && ++listings == 3) stop_.set();
    };
    EXPECT_THROW(files().scan(dest_.path), Stopped);
    const Json paused = checkpoint();
    EXPECT_EQ(paused["scan_state"]["finished"], false);
    EXPECT_EQ(paused["scan_state"]["completed"].size(), 2u);
    // The interrupted folder is still first in the queue. A folder leaves it only once its listing
    // is complete, which is why the resumed scan cannot lose or repeat its items.
    EXPECT_EQ(paused["scan_state"]["pending"][0]["name"], "Shared");

    on_line_ = nullptr;
    // Without this the resumed scan would stop at once, as the flag keeps its state.
    stop_.clear();
    lines_.clear();
    home();
    const Json document = files().scan(dest_.path);
    // The four pending folders are Shared, Empty, Never and Deep, the last one added when Projects
    // was listed.
    EXPECT_TRUE(
        logged("Resuming scan: 2 folders already scanned; 4 pending. Completed folders "
               "are kept."));
    // The same snapshot and creation time show that the saved inventory was carried on and not
    // replaced by a new one with the same files.
    EXPECT_EQ(document["snapshot"], paused["snapshot"]);
    EXPECT_EQ(document["created"], paused["created"]);
    EXPECT_EQ(names_in(document["files"]),
              (std::vector<std::string>{"top.pdf@", "a.png@/Projects", "s.png@/Shared",
                                        "deep.pdf@/Projects/Deep"}));
}

TEST_F(Scan, ClosingTheBrowserDuringASubfolderEndsTheScanWhichResumesThere) {
    int listings = 0;
    on_line_ = [&](const std::string& line) {
        // The second listing is that of Projects. Closing the page from inside the log callback
        // takes it away before the automation has read any row of that folder.
        if (line.rfind("Scanning: ", 0) == 0 && ++listings == 2) page().close();
    };
    // Any exception will do here. What matters is the state left on disk, checked below.
    EXPECT_ANY_THROW(files().scan(dest_.path));
    const Json stopped = checkpoint();
    EXPECT_EQ(stopped["scan_state"]["pending"][0]["name"], "Projects");
    // A closed browser says nothing about the folder, so it must not be recorded as failed. If it
    // were, the resumed scan would pass it by.
    EXPECT_TRUE(stopped["scan_errors"].empty());
    EXPECT_FALSE(fs::exists(state() / "scan-failures.csv"));

    on_line_ = nullptr;
    open_browser();
    // Set again because open_browser made a new automation object with the regular limit.
    files().ready_limit = 2000ms;
    home();
    const Json document = files().scan(dest_.path);
    EXPECT_EQ(document["snapshot"], stopped["snapshot"]);
    EXPECT_EQ(document["files"].size(), 4u);
    // The one error is the folder that never lists, reached only by the resumed scan.
    EXPECT_EQ(document["scan_errors"].size(), 1u);
}

class ScanCheckpoints : public FilesPage {};

TEST_F(ScanCheckpoints, OnlyAnUnfinishedPlanOfTheSameKindIsTakenUp) {
    start(tree_of({file_entry("one.png"), file_entry("two.png"),
                   folder_entry("Sub", 1, {file_entry("three.png")})}));
    // category and scan_state describe the saved checkpoint, while recursive is the kind of scan
    // asked for now. resumed says whether the old plan is continued, archived whether the old file
    // is put aside under a legacy name.
    struct Case {
        const char* what;
        Json scan_state;  // null: no plan at all
        const char* category;
        bool recursive;
        bool resumed;
        bool archived;
    };
    // The plan that fits. Each of the other cases differs from it in one respect, so a plan
    // wrongly taken up points at the condition that was missed.
    const Json unfinished = {{"version", 2},
                             {"recursive", true},
                             {"finished", false},
                             {"pending", Json::array()},
                             {"completed", Json::array()}};
    Json finished = unfinished;
    finished["finished"] = true;
    Json flat = unfinished;
    flat["recursive"] = false;
    const Case cases[] = {
        {"an unfinished plan", unfinished, "All types", true, true, false},
        {"a finished plan", finished, "All types", true, false, false},
        {"a plan of a non-recursive scan", flat, "All types", true, false, false},
        {"a plan made with another type filter", unfinished, "Adobe Express", true, false, false},
        {"no plan", nullptr, "All types", true, false, true},
        {"a non-recursive scan of a recursive plan", unfinished, "All types", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dest("checkpoint");
        const fs::path state = dest.path / ".adobe-backup";
        fs::create_directories(state);
        home();
        Json old = new_inventory(home_url(), c.category, true, std::chrono::system_clock::now());
        // The plan waits at the starting folder, so a scan that takes it up still finds every file
        // and the counts below hold for both outcomes.
        old["scan_state"]["pending"] = Json::array({starting_folder_node(page().url())});
        if (c.scan_state.is_null()) {
            old.erase("scan_state");
        } else {
            // Copies the case's members over the fresh plan but leaves pending alone, because the
            // case's empty list would leave a resumed scan with nothing to visit.
            for (auto& [key, value] : c.scan_state.items())
                if (key != "pending") old["scan_state"][key] = value;
        }
        write_checkpoint(state, old);
        lines_.clear();
        const Json document = files().scan(dest.path, c.recursive);
        // A resumed scan keeps the snapshot of the checkpoint, and a new one gets its own, so
        // comparing the two tells which happened without relying on the log.
        EXPECT_EQ(document["snapshot"] == old["snapshot"], c.resumed);
        EXPECT_EQ(logged_starting("Resuming scan: "), c.resumed ? 1 : 0);
        // Only a checkpoint without any plan is put aside under this name. One whose plan merely
        // does not fit leaves no such file.
        bool legacy = false;
        for (const auto& entry : fs::directory_iterator(state))
            legacy |= entry.path().filename().string().rfind("legacy-scan-", 0) == 0;
        EXPECT_EQ(legacy, c.archived);
        // Three files with the subfolder, two without it. The non-recursive scan then has the
        // starting folder as its one completed entry.
        EXPECT_EQ(document["files"].size(), c.recursive ? 3u : 2u);
        if (!c.recursive) {
            EXPECT_EQ(document["scan_state"]["completed"].size(), 1u);
        }
    }
}

// A checkpoint from another version, or one edited by hand, may leave members of a planned
// folder out. The scan reads what is there: a folder without a path is a folder at the top.
TEST_F(ScanCheckpoints, APlannedFolderWithMembersLeftOutIsScannedAllTheSame) {
    start(tree_of({file_entry("one.png"), folder_entry("Sub", 1, {file_entry("two.png")})}));
    TempFolder dest("sparse-node");
    const fs::path state = dest.path / ".adobe-backup";
    fs::create_directories(state);
    home();
    Json old = new_inventory(home_url(), "All types", true, std::chrono::system_clock::now());
    // Starts from a complete node and removes members, so the url, which the scan cannot do
    // without, is certainly there.
    Json node = starting_folder_node(page().url());
    node.erase("folders");
    node.erase("id");
    old["scan_state"]["pending"] = Json::array({node});
    old["scan_state"].erase("completed");
    write_checkpoint(state, old);
    const Json document = files().scan(dest.path);
    // Shows that the sparse plan itself was taken up. A scan that discarded it and began anew
    // would find the same two files under another snapshot.
    EXPECT_EQ(document["snapshot"], old["snapshot"]);
    ASSERT_EQ(document["files"].size(), 2u);
    // The missing path reads as an empty one, and the subfolder found from there builds its own
    // path on it.
    EXPECT_EQ(document["files"][0]["folders"], Json::array());
    EXPECT_EQ(document["files"][1]["folders"], Json::array({"Sub"}));
}

// An edited checkpoint must not send the signed-in browser anywhere its checks did not see.
TEST_F(ScanCheckpoints, APendingAddressTheBrowserReadsOtherwiseIsRefusedBeforeAnyNavigation) {
    start(tree_of({file_entry("one.png")}));
    // The simulator's own address stands in the first entry, so a browser sent there would really
    // arrive and the check of the page address below would notice it.
    const std::string control = "127.0.0.1:" + std::to_string(sim_->port());
    for (const std::string& url : std::vector<std::string>{
             "https://" + control + "\\@assets.adobe.com/files/cloud-documents",
             "https://evil\\@assets.adobe.com/files/cloud-documents",
             "https://assets.adobe.com/files/cloud-documents\n"}) {
        SCOPED_TRACE(url);
        TempFolder dest("hostile-checkpoint");
        fs::create_directories(dest.path / ".adobe-backup");
        home();
        Json old = new_inventory(home_url(), "All types", true, std::chrono::system_clock::now());
        old["scan_state"]["pending"] = Json::array({starting_folder_node(url)});
        write_checkpoint(dest.path / ".adobe-backup", old);
        try {
            files().scan(dest.path);
            ADD_FAILURE() << "the scan went on";
        } catch (const LayoutError& error) {
            // This type would mean that the scan had looked at a page and found it wrong, which is
            // too late: the address has to be refused before it is used.
            ADD_FAILURE() << "the page was left: " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), UNEXPECTED_ADDRESS);
        }
        // The page still stands where home() put it, so the refusal came before any navigation.
        EXPECT_EQ(page().url(), home_url());
    }
}

TEST_F(ScanCheckpoints, ASecondFinishedScanSetsTheFirstInventoryAside) {
    start(tree_of({file_entry("one.png")}));
    TempFolder dest("rotation");
    home();
    const Json first = files().scan(dest.path);
    // The checkpoint of the first scan is finished, so this one begins a new inventory instead of
    // resuming.
    home();
    const Json second = files().scan(dest.path);
    EXPECT_NE(first["snapshot"], second["snapshot"]);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dest.path / ".adobe-backup")) {
        const std::string name = entry.path().filename().string();
        // The hyphen matters: the current queue.json does not match this prefix, only copies that
        // were set aside do.
        if (name.rfind("queue-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The older inventory must be in the file set aside and the newer one in place. A count alone
    // would not notice the two being swapped.
    EXPECT_EQ(read_json_file(aside[0])["snapshot"], first["snapshot"]);
    EXPECT_EQ(read_json_file(dest.path / ".adobe-backup" / "queue.json")["snapshot"],
              second["snapshot"]);
}

// ---- Regular downloads -------------------------------------------------------------------

Json download_tree() {
    // Fourteen files, of which 6 can be saved and 8 fail, each for its own reason. The renamed
    // entries change after the first listing, so the scan records the old name and the download
    // meets the new one. good 3.psd stands last in the folder to show that the run goes on after
    // all the failures.
    return tree_of(
        {folder_entry(
             "Docs", 1,
             {file_entry("good 1.png", 3000), file_entry("good 2.pdf", 4000),
              file_entry("page.png", 3000, {{"html", true}}),
              file_entry("empty.pdf", 3000, {{"empty", true}}),
              file_entry("wrong.png", 3000, {{"wrong_signature", true}}),
              file_entry("broken.pdf", 400000, {{"break_off", true}}),
              file_entry("before.png", 3000,
                         {{"renamed", {{"name", "after.png"}, {"after_listings", 1}}}}),
              file_entry("blank.png", 3000, {{"renamed", {{"name", ""}, {"after_listings", 1}}}}),
              Json{{"name", "photo.jpeg"},
                   {"content", "png"},
                   {"size", 3000},
                   {"faults", {{"suggested_name", "photo.png"}}}},
              file_entry("gone.pdf", 3000, {{"error_page", 404}}),
              file_entry("stalls.psd", 300000, {{"stall", true}}),
              // Slow but steady: longer in all than the stall limit the test sets.
              file_entry("slow.pdf", 64000, {{"slow_ms", 6000}}), file_entry("good 3.psd", 5000)}),
         file_entry("top.pdf", 3500)});
}

// Each test scans first, because a download run works from the queue that the scan saved in the
// same destination. The destination and its records last through the test, so a second run sees
// what the first one did.
class Downloads : public FilesPage {
protected:
    void scan_tree(const Json& tree) {
        start(tree);
        home();
        files().scan(dest_.path);
    }
    // Goes to the home page first, as a person starting a run would. Tests about where a run
    // leaves the page, or that it opens none, call run_here instead.
    void run(DownloadRequest request = {}) {
        home();
        run_here(request);
    }
    void run_here(DownloadRequest request = {}) {
        // Set here for every run, so a request made by a test needs only the members it is about.
        request.destination = dest_.path;
        // Cleared per run, so logged, logged_starting and attempts speak about the latest run and
        // not an earlier one.
        lines_.clear();
        files().download(request);
    }
    // Lists the files a run tried to fetch, in order, with the counter cut off: "[1/2] Downloading
    // slow.psd" becomes "Downloading slow.psd". Files skipped as saved or as failed earlier do not
    // appear.
    std::vector<std::string> attempts() const {
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            if (line.rfind("[", 0) == 0) out.push_back(line.substr(line.find("] ") + 2));
        }
        return out;
    }
    int downloads_served() const {
        int total = 0;
        // Held in a variable because the loop walks over a part of it. A temporary would be gone
        // before the first pass.
        const Json state = sim_state();
        for (const auto& [id, count] : state["downloads"].items())
            total += count.get<int>();
        return total;
    }
    TempFolder dest_{"downloads"};
};

TEST_F(Downloads, GoodFilesAreSavedAndEachBadOneIsLoggedAndSkipped) {
    scan_tree(download_tree());
    // Also the number named in the expected message for stalls.psd. slow.pdf takes 6 seconds in
    // all but keeps sending, so a limit on the whole transfer would wrongly fail it, while a limit
    // on silence does not.
    files().stall_limit = 3s;
    std::vector<Progress> reports;
    files().progress = [&reports](const Progress& progress) { reports.push_back(progress); };
    run();
    const fs::path docs = dest_.path / "Docs";
    for (const char* name : {"good 1.png", "good 2.pdf", "good 3.psd", "photo.png", "slow.pdf"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(docs / name));
    }
    EXPECT_TRUE(fs::is_regular_file(dest_.path / "top.pdf"));
    // The bytes are PNG and the site suggests photo.png, so the file is saved under that name and
    // the listed one must not appear.
    EXPECT_FALSE(fs::exists(docs / "photo.jpeg"));
    const std::pair<const char*, const char*> failures[] = {
        {"page.png", "Adobe returned a web page instead of a file."},
        {"empty.pdf", "Adobe returned an empty file."},
        {"wrong.png", "The downloaded bytes do not match .png."},
        {"broken.pdf", "Browser reported an incomplete download."},
        {"before.png", "File was renamed since the saved scan."},
        {"blank.png", "The file's row never showed its name."},
        {"gone.pdf", "The site answered 404 instead of a file."},
        {"stalls.psd", "The download stopped: no data arrived for 3 seconds."},
    };
    for (const auto& [name, message] : failures) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(docs / name));
        const std::string prefix = std::string("FAILED — logged and moving on: ") + name + ": ";
        // Exactly one line per file, so a failure is neither lost nor logged again by a second
        // attempt.
        EXPECT_EQ(logged_starting(prefix + message), 1);
    }
    EXPECT_TRUE(logged("Finished this batch: 6 saved, 0 already saved, 8 failed."));
    EXPECT_TRUE(
        logged("0 previously failed files skipped. See .adobe-backup/failures.csv. "
               "Failed files are retried only with Retry failed files."));
    EXPECT_TRUE(logged("Saved: " + path_text(fs::path("Docs") / "good 1.png")));
    const auto rows = csv_lines(dest_.path / ".adobe-backup" / "failures.csv");
    // One line for each of the 8 failures and no heading, in the order of the queue, so the first
    // is page.png.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_NE(rows[0].find(",page.png,Adobe returned a web page instead of a file."),
              std::string::npos);
    // Nothing of a failed attempt stays in staging.
    const fs::path staging = dest_.path / ".adobe-backup" / "staging";
    // Whether the folder remains is left open. What counts is that no partial file does.
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));

    // Every file, saved or failed, moves the count on; only saved bytes are counted.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().done, 0);
    EXPECT_EQ(reports.back().total, 14);
    EXPECT_EQ(reports.back().done, 14);
    EXPECT_EQ(reports.back().current, "");
    std::int64_t saved = 0;
    // Adds up what really lies in the destination, leaving out the program's own folder, to have a
    // figure for the reported bytes that does not come from the reports.
    for (const auto& entry : fs::recursive_directory_iterator(dest_.path)) {
        if (entry.is_regular_file() &&
            entry.path().string().find(".adobe-backup") == std::string::npos)
            saved += std::int64_t(entry.file_size());
    }
    // Keeps the comparison below from passing with 0 on both sides.
    EXPECT_GT(saved, 0);
    EXPECT_EQ(reports.back().bytes, saved);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].phase, "download");
        EXPECT_GE(reports[i].done, reports[i - 1].done);
        // Bytes of a failed transfer must never be added and then taken back, since the figure
        // would fall between two reports.
        EXPECT_GE(reports[i].bytes, reports[i - 1].bytes);
    }
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const Progress& p) { return p.current == "good 2.pdf"; }));
}

TEST_F(Downloads, ASecondRunSkipsWhatIsSavedWithoutOpeningAnyPage) {
    scan_tree(tree_of({folder_entry("Docs", 1, {file_entry("a.png"), file_entry("b.png")}),
                       file_entry("top.pdf")}));
    run();
    home();
    files().ready();  // the page's own listing is done before counting
    // Taken after the page has settled, because the home page makes a listing of its own that
    // would otherwise be blamed on the run.
    const int served = downloads_served();
    const Json listings = sim_state()["listings"];
    // What a killed run left in staging goes; what is not ours, and what a link leads to, stay.
    const fs::path staging = dest_.path / ".adobe-backup" / "staging";
    // 32 hexadecimal digits, as in the names the run gives its staging files. The first two names
    // below begin with them and must be cleared away, while notes.txt does not and must stay.
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const fs::path outside = dest_.path.parent_path() / (hex.substr(0, 12) + "-outside.png");
    write_text_file(outside, "keep");
    for (const std::string& name : {hex + "-a.png", hex + ".psd", std::string("notes.txt")})
        write_text_file(staging / name, "x");
    // The link has a staging name but leads out of the folder. Clearing must remove the link
    // itself and leave the file behind it, which is read back below.
    fs::create_symlink(outside, staging / (hex + "-link.png"));
    // run would open the home page and so add a listing. This call leaves the page alone, which
    // makes the comparison of listings meaningful.
    run_here();
    EXPECT_EQ(lines_,
              std::vector<std::string>{"Finished this batch: 0 saved, 3 already saved, 0 failed."});
    EXPECT_EQ(downloads_served(), served);
    EXPECT_EQ(sim_state()["listings"], listings);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(staging))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"notes.txt"});
    EXPECT_EQ(read_text_file(outside), "keep");
    // It lies beside the destination and not in it, so the test removes it itself.
    fs::remove(outside);
}

// Bytes this process has read through system calls, files and pipes alike; -1 where the
// system does not tell.
std::int64_t bytes_read_so_far() {
    // The file is made up of pairs such as "rchar: 1234", which the loop reads word by word until
    // the wanted key comes. Where it cannot be opened the loop never runs and -1 is returned.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

// Whether a file is saved already is known only by reading it whole; with progress shown the
// files are counted before the loop, and each must still be read once, not twice.
TEST_F(Downloads, ARunWithProgressReadsEachSavedFileOnce) {
    // Large enough to stand out from the other reading the process does. Two files make 6 million
    // bytes when read once and 12 million when read twice, so a bound of 9 million separates the
    // two and leaves 3 million for the rest.
    constexpr int size = 3'000'000;
    scan_tree(tree_of({file_entry("a.png", size), file_entry("b.png", size)}));
    run();
    ASSERT_TRUE(logged("Finished this batch: 2 saved, 0 already saved, 0 failed."));
    home();
    // Waits for the page before the first reading is taken, so that the traffic of loading it,
    // which also passes through this process, stays out of the measure.
    files().ready();
    std::vector<Progress> reports;
    files().progress = [&reports](const Progress& progress) { reports.push_back(progress); };
    const std::int64_t before = bytes_read_so_far();
    if (before < 0) GTEST_SKIP() << "this system does not count the bytes a process reads";
    run_here();
    const std::int64_t read = bytes_read_so_far() - before;
    files().progress = nullptr;
    EXPECT_EQ(lines_,
              std::vector<std::string>{"Finished this batch: 0 saved, 2 already saved, 0 failed."});
    ASSERT_FALSE(reports.empty());
    // The first report already knows that nothing is left to fetch, so the files were examined
    // before it. This is the situation in which a second reading in the loop could creep in.
    EXPECT_EQ(reports.front().work_left, 0);
    EXPECT_GE(read, 2 * size) << "each saved file is checked";
    EXPECT_LT(read, 3 * size) << "a saved file was read more than once";
}

TEST_F(Downloads, TheLimitCountsOnlyAttemptsOfThisCall) {
    scan_tree(tree_of({folder_entry("Many", 1, numbered("n", 12))}));
    DownloadRequest first;
    // The first run takes n 0 to n 2, so the second, with a limit of 5, has to pass these three
    // without spending its limit and fetch n 3 to n 7.
    first.limit = 3;
    run(first);
    EXPECT_EQ(attempts().size(), 3u);
    DownloadRequest second;
    second.limit = 5;
    std::vector<Progress> reports;
    files().progress = [&reports](const Progress& progress) { reports.push_back(progress); };
    run(second);
    files().progress = nullptr;
    EXPECT_EQ(attempts(), (std::vector<std::string>{"Downloading n 3.png", "Downloading n 4.png",
                                                    "Downloading n 5.png", "Downloading n 6.png",
                                                    "Downloading n 7.png"}));
    EXPECT_TRUE(logged("Finished this batch: 5 saved, 3 already saved, 0 failed."));
    // The work left is this call's five files, not the nine after the three saved before.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().work_left, 5);
    // total covers the whole queue of 12, work_left this call alone. At the end done is 8, the 3
    // saved before and the 5 fetched now, although 4 files are still missing.
    EXPECT_EQ(reports.front().total, 12);
    EXPECT_EQ(reports.back().work_left, 0);
    EXPECT_EQ(reports.back().done, 8);
}

TEST_F(Downloads, FailuresAreSkippedUntilARetryWhichAttemptsOnlyThem) {
    scan_tree(tree_of(
        {folder_entry("Docs", 1,
                      {file_entry("ok.png"), file_entry("flaky.png", 3000, {{"html", true}}),
                       file_entry("later.png")})}));
    run();
    EXPECT_TRUE(logged("Finished this batch: 2 saved, 0 already saved, 1 failed."));
    run();
    // The failed file is not tried again by a plain run, nor is it counted as failed a second
    // time. It is only mentioned in the line about skipped files.
    EXPECT_TRUE(attempts().empty());
    EXPECT_TRUE(logged("Finished this batch: 0 saved, 2 already saved, 0 failed."));
    EXPECT_TRUE(
        logged("1 previously failed files skipped. See .adobe-backup/failures.csv. Failed "
               "files are retried only with Retry failed files."));
    DownloadRequest retry;
    retry.retry_failed = true;
    run(retry);
    // later.png and ok.png are saved, so a retry that attempted them would show here as well.
    EXPECT_EQ(attempts(), std::vector<std::string>{"Downloading flaky.png"});
}

// A Download answered with the site's error page takes the tab off the files pages. The phase
// brings it back, so the next command of the same session (here a retry, without anyone
// touching the browser) starts from the files page instead of asking to open Your files.
TEST_F(Downloads, AnErrorPageNeverStrandsTheSessionOffTheFilesPage) {
    scan_tree(tree_of({folder_entry(
        "Docs", 1, {file_entry("a.png"), file_entry("gone.pdf", 3000, {{"error_page", 404}})})}));
    run();
    EXPECT_TRUE(logged("Finished this batch: 1 saved, 0 already saved, 1 failed."));
    // The failing file is the last one, so no later file brings the page back by navigating. The
    // run has to do that itself before it returns.
    EXPECT_TRUE(is_files_page(page().url())) << page().url();
    DownloadRequest retry;
    retry.retry_failed = true;
    // Started without going home first, so it depends on the page the previous run left.
    run_here(retry);
    EXPECT_EQ(attempts(), std::vector<std::string>{"Downloading gone.pdf"});
    // The retry reaches the same answer of the site. A run begun on the wrong page would have
    // failed with another message or not started at all.
    EXPECT_EQ(logged_starting("FAILED — logged and moving on: gone.pdf: The site answered 404 "
                              "instead of a file."),
              1);
    EXPECT_TRUE(is_files_page(page().url())) << page().url();
}

// A retry that succeeds ends the file's failure: the next plain run counts it as saved and
// no longer as previously failed.
TEST_F(Downloads, ARetryThatSucceedsEndsTheFailure) {
    // Given a fixed identifier so that the simulator can be told to rename this file and the store
    // can be asked about it.
    scan_tree(tree_of({Json{{"name", "a.png"}, {"id", id_of(5)}, {"size", 2000}}}));
    // Failures are looked up by snapshot and file identifier together, so the snapshot of the
    // saved queue is needed for the question.
    const std::string snapshot =
        read_json_file(dest_.path / ".adobe-backup" / "queue.json")["snapshot"];
    // Opens the store for each question and closes it again, so the answer comes from what the run
    // has written and no store stays open while a run works.
    const auto failed = [&] {
        BackupStore store(dest_.path);
        return store.failed(snapshot, id_of(5));
    };
    // Renamed after the scan, so the queue still holds a.png. The name is put back before the
    // retry, which then finds what the queue says.
    sim_->control({{"rename", {{"id", id_of(5)}, {"name", "b.png"}}}});
    run();
    EXPECT_EQ(logged_starting("FAILED — logged and moving on: a.png: File was renamed since the "
                              "saved scan."),
              1);
    EXPECT_TRUE(failed());
    sim_->control({{"rename", {{"id", id_of(5)}, {"name", "a.png"}}}});
    DownloadRequest retry;
    retry.retry_failed = true;
    run(retry);
    EXPECT_TRUE(logged("Finished this batch: 1 saved, 0 already saved, 0 failed."));
    EXPECT_FALSE(failed());
    run();
    // The single line is the whole log: the line about previously failed files is absent because
    // none are left.
    EXPECT_EQ(lines_,
              std::vector<std::string>{"Finished this batch: 0 saved, 1 already saved, 0 failed."});
}

TEST_F(Downloads, AFileOnDiskUnderTheSameNameIsKeptAndTheNewOneNumbered) {
    // The other file is put in place after the scan and before the download, so the run meets a
    // file that it has no record of having saved.
    scan_tree(tree_of({file_entry("same.png", 3000)}));
    { std::ofstream(dest_.path / "same.png") << "mine"; }
    run();
    // Content that is not the run's own must not be overwritten, nor taken for the finished
    // download. The new file gets the next free name instead.
    EXPECT_EQ(read_text(dest_.path / "same.png"), "mine");
    EXPECT_TRUE(fs::is_regular_file(dest_.path / "same (1).png"));
}

// The session ends after the first download: the next file's Download sends the tab to the
// sign-in. That stops the run at once with the sign-in sentence, and no file is taken for
// failed, so the same run fetches the rest once signed in again.
TEST_F(Downloads, ASessionEndingMidRunStopsItWithoutFailingAFile) {
    // The simulator ends the session after one completed download, so a.png is saved and the
    // request for b.png leads to the sign-in.
    scan_tree(tree_of({file_entry("a.png"), file_entry("b.png"), file_entry("c.png")},
                      {{"sign_out_after_downloads", 1}}));
    try {
        run();
        ADD_FAILURE() << "the phase went on without a session";
    } catch (const SignInRequired& error) {
        EXPECT_STREQ(error.what(),
                     "The Adobe sign-in ended during the run. Sign into Adobe again in the "
                     "browser, then resume; no file was marked as failed.");
    }
    EXPECT_EQ(logged_starting("FAILED"), 0);
    // Had b.png been recorded as failed, the plain run below would skip it, and a person would
    // have to ask for a retry because of a lapsed sign-in.
    EXPECT_FALSE(fs::exists(dest_.path / ".adobe-backup" / "failures.csv"));
    EXPECT_EQ(attempts(), (std::vector<std::string>{"Downloading a.png", "Downloading b.png"}));

    sim_->control({{"sign_in", true}});
    run();
    // b.png is tried again without the retry option, which shows that it was left as not yet done.
    EXPECT_EQ(attempts(), (std::vector<std::string>{"Downloading b.png", "Downloading c.png"}));
    EXPECT_TRUE(logged("Finished this batch: 2 saved, 1 already saved, 0 failed."));
}

TEST_F(Downloads, ClosingTheBrowserDuringADownloadEndsThePhaseWithoutAFailure) {
    scan_tree(
        tree_of({file_entry("slow.psd", 200000, {{"slow_ms", 4000}}), file_entry("after.png")}));
    std::thread killer;
    on_line_ = [&](const std::string& line) {
        if (line == "[1/2] Downloading slow.psd") {
            // Read here, in the thread that drives the browser. The new thread gets a copy of the
            // number and touches no object of the test.
            const long pid = headless_->browser->process_id();
            killer = std::thread([pid] {
                // The transfer takes 4 seconds, so after 1.5 the process ends in the middle of it.
                std::this_thread::sleep_for(1500ms);
                ::kill(pid_t(pid), SIGKILL);
            });
        }
    };
    try {
        run();
        ADD_FAILURE() << "the phase went on without its browser";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "The browser was closed. Reopen Adobe and resume the saved queue.");
    }
    // A thread still joinable when it is destroyed would end the whole program. The check covers a
    // run that failed before the hook could start it.
    if (killer.joinable()) killer.join();
    EXPECT_FALSE(fs::exists(dest_.path / ".adobe-backup" / "failures.csv"));
    on_line_ = nullptr;
    open_browser();
    run();
    // Nothing counts as saved already, so the interrupted file is fetched from the beginning and
    // the one after it was never started.
    EXPECT_TRUE(logged("Finished this batch: 2 saved, 0 already saved, 0 failed."));
    EXPECT_TRUE(fs::is_regular_file(dest_.path / "slow.psd"));
}

TEST_F(Downloads, APauseDuringATransferEndsItAndLeavesNothingHalfDone) {
    scan_tree(tree_of({file_entry("slow.psd", 200000, {{"slow_ms", 8000}})}));
    std::thread pauser;
    on_line_ = [&](const std::string& line) {
        if (line != "[1/1] Downloading slow.psd") return;
        // The flag is set from another thread because the run is busy with the transfer and logs
        // no line at which a hook could act. At 2.5 of 8 seconds the transfer is well under way.
        pauser = std::thread([this] {
            std::this_thread::sleep_for(2500ms);
            stop_.set();
        });
    };
    EXPECT_THROW(run(), Stopped);
    if (pauser.joinable()) pauser.join();
    EXPECT_FALSE(fs::exists(dest_.path / "slow.psd"));
    EXPECT_FALSE(fs::exists(dest_.path / ".adobe-backup" / "failures.csv"));
    const fs::path staging = dest_.path / ".adobe-backup" / "staging";
    // A pause counts neither as a save nor as a failure: no file, no failure record and no partial
    // data remain, so the next run begins with the file as if new.
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
    on_line_ = nullptr;
    stop_.clear();
    run();
    EXPECT_TRUE(logged("Finished this batch: 1 saved, 0 already saved, 0 failed."));
}

// Right after a page load a list that grows only when scrolled to its end is shorter than
// the saved offset, and a row may render before its name: neither is a missing or renamed file.
TEST_F(Downloads, RowsFarDownAGrowingListAndRowsNamedLateAreFound) {
    scan_tree(tree_of({folder_entry("Trickle", 1, numbered("Trickle", 170),
                                    {{"page_size", 40}, {"page_delay_ms", 700}}),
                       folder_entry("Late", 2, numbered("Late", 3), {{"late_names_ms", 1500}})}));
    // The queue is cut down to two files, so the run goes straight to a row far down the list
    // without first working through the ones above it.
    Json queue = read_json_file(dest_.path / ".adobe-backup" / "queue.json");
    Json chosen = Json::array();
    for (const auto& item : queue["files"]) {
        const std::string name = item["name"];
        // Trickle 160 lies 160 * 48 = 7680 pixels below the first row, while the first page of 40
        // rows is 1920 pixels high. It belongs to the fifth page, so the list must grow four times
        // before the row exists.
        if (name == "Trickle 160.png" || name == "Late 2.png") chosen.push_back(item);
    }
    ASSERT_EQ(chosen.size(), 2u);
    queue["files"] = chosen;
    const fs::path narrowed = dest_.path / "narrowed.json";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the run reads it.
    std::ofstream(narrowed) << queue.dump(2);
    DownloadRequest request;
    request.queue_path = narrowed;
    run(request);
    EXPECT_TRUE(logged("Finished this batch: 2 saved, 0 already saved, 0 failed."));
    EXPECT_TRUE(fs::is_regular_file(dest_.path / "Trickle" / "Trickle 160.png"));
    EXPECT_TRUE(fs::is_regular_file(dest_.path / "Late" / "Late 2.png"));
}

// An edited queue must not send the signed-in browser anywhere its checks did not see: the
// entry fails before any navigation, and the others are fetched.
TEST_F(Downloads, AQueuedAddressTheBrowserReadsOtherwiseFailsItsEntryUnvisited) {
    scan_tree(tree_of({folder_entry("Docs", 1, {file_entry("a.png"), file_entry("b.png")})}));
    const fs::path queue_file = dest_.path / ".adobe-backup" / "queue.json";
    Json queue = read_json_file(queue_file);
    ASSERT_EQ(queue["files"].size(), 2u);
    const std::string url = queue["files"][0]["url"];
    const std::string control = "127.0.0.1:" + std::to_string(sim_->port());
    // Puts the simulator's address and "\@" before the original host. A browser would go to the
    // simulator, while a reader that splits at the @ still sees the Adobe host.
    queue["files"][0]["url"] =
        "https://" + control + "\\@" + url.substr(std::string("https://").size());
    std::ofstream(queue_file, std::ios::trunc) << queue.dump(2);
    run();
    EXPECT_EQ(logged_starting(
                  "FAILED — logged and moving on: " + queue["files"][0]["name"].get<std::string>() +
                  ": Queue contains an unexpected page address."),
              1);
    // The other entry of the same folder is saved, so one bad address does not end the run.
    EXPECT_TRUE(logged("Finished this batch: 1 saved, 0 already saved, 1 failed."));
    EXPECT_TRUE(is_files_page(page().url())) << page().url();
}

// A person's stray input while a file's menu is open (a click elsewhere, which closes it; a
// scroll of the list; another folder opened by hand) fails no file: the folder's list is
// loaded afresh and the file tried once more, and the log says so.
TEST_F(Downloads, StrayInputInThePageFailsNoFile) {
    // Waits until a file's menu is open, then does one of three things a person might do. The
    // watch ends itself before it acts, so the stray input happens once and the second try is left
    // undisturbed.
    const char* const ON_MENU = R"((stray) => {
      const watch = new MutationObserver(() => {
        if (!document.querySelector('[id="CDOItem_ActionMenu"][aria-expanded="true"]')) return;
        watch.disconnect();
        if (stray === 'click') document.body.click();
        if (stray === 'scroll') document.querySelector('[role=grid]').scrollTop += 900;
        if (stray === 'folder') location.assign('/files/cloud-documents/folder/' +
                                                encodeURIComponent(window.otherFolder));
      });
      watch.observe(document.body, { subtree: true, attributes: true,
                                     attributeFilter: ['aria-expanded'] });
    })";
    scan_tree(tree_of({folder_entry("Long", 1, numbered("Long", 40)),
                       folder_entry("Other", 2, numbered("Other", 1))}));
    Json queue = read_json_file(dest_.path / ".adobe-backup" / "queue.json");
    Json chosen = Json::array();
    for (const auto& item : queue["files"]) {
        const std::string name = item["name"];
        // Only Long 20 is disturbed. Long 3 and Long 36 stand before and after it and show that
        // the run was in order and recovered.
        if (name == "Long 3.png" || name == "Long 20.png" || name == "Long 36.png")
            chosen.push_back(item);
    }
    ASSERT_EQ(chosen.size(), 3u);
    const std::string went_back =
        "The page had changed while Kestrabel was working on it, for example after a click in "
        "the browser; Kestrabel went back and tried again.";
    // A closed menu or a scrolled list may be put right within the step; another folder's
    // page needs the file's own loaded again.
    const struct {
        // The two figures bound how often the run may report that it went back. For the click and
        // the scroll both 0 and 1 are right, as the step may recover by itself; after another
        // folder was opened it must go back exactly once.
        const char* stray;
        int most_goes_back;
        int least_goes_back;
    } cases[] = {{"click", 1, 0}, {"scroll", 1, 0}, {"folder", 1, 1}};
    for (const auto& [stray, most, least] : cases) {
        SCOPED_TRACE(stray);
        queue["files"] = chosen;
        // Each case gets a snapshot name of its own, so its run treats the three files as new.
        // That is why every case can expect 3 saved and 0 already saved, although the same files
        // were fetched in the case before.
        queue["snapshot"] = std::string("stray-") + stray;
        const fs::path narrowed = dest_.path / (std::string("stray-") + stray + ".json");
        std::ofstream(narrowed) << queue.dump(2);
        on_line_ = [&](const std::string& line) {
            // The line is logged before the file's menu is opened, so the watch is in place in
            // time. It is set in the document shown at that moment.
            if (line.find("] Downloading Long 20.png") == std::string::npos) return;
            // Passed through the window because the script for the stray input takes only the kind
            // of input as its argument.
            page().evaluate("(id) => { window.otherFolder = id; }", id_of(2));
            page().evaluate(ON_MENU, stray);
        };
        DownloadRequest request;
        request.queue_path = narrowed;
        run(request);
        on_line_ = nullptr;
        EXPECT_TRUE(logged("Finished this batch: 3 saved, 0 already saved, 0 failed."));
        const auto goes_back = std::count(lines_.begin(), lines_.end(), went_back);
        EXPECT_LE(goes_back, most);
        EXPECT_GE(goes_back, least);
        EXPECT_EQ(logged_starting("FAILED"), 0);
    }
}

// A person who keeps changing the page undoes the step on both tries: that file alone fails,
// in plain words, and the run goes on with the others.
TEST_F(Downloads, APageChangedOnBothTriesFailsThatFileInPlainWords) {
    // Other exists as the place the page is sent to, and its one file is in the queue as well, so
    // four files are worked in all.
    scan_tree(tree_of({folder_entry("Docs", 1, numbered("Doc", 3)),
                       folder_entry("Other", 2, numbered("Other", 1))}));
    // In every document: when the menu of the middle file opens, another folder is opened.
    page().add_init_script(R"((() => {
      const other = "/files/cloud-documents/folder/" + encodeURIComponent(")" +
                           id_of(2) + R"(");
      new MutationObserver(() => {
        const open = document.querySelector('[id="CDOItem_ActionMenu"][aria-expanded="true"]');
        const row = open && open.closest('[data-element-id]');
        if (row && row.querySelector('.cdo-name').innerText.trim() === 'Doc 1.png')
          location.assign(other);
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['aria-expanded'] });
    })())");
    run();
    // Doc 0, Doc 2 and the file in Other are saved. The script runs in every document that is
    // loaded, so the second try at Doc 1 is undone just like the first.
    EXPECT_TRUE(logged("Finished this batch: 3 saved, 0 already saved, 1 failed."));
    const std::string changed =
        "The page changed while Kestrabel was working on it, for example after a click in the "
        "browser. It will be tried again with Retry failed files.";
    // The whole line is compared, so the text a person reads has to say that the page changed and
    // how to try again, without technical detail.
    EXPECT_TRUE(logged("FAILED — logged and moving on: Doc 1.png: " + changed));
    const auto rows = csv_lines(dest_.path / ".adobe-backup" / "failures.csv");
    ASSERT_EQ(rows.size(), 1u);
    // The message contains commas and is therefore quoted in the file, so it is looked for inside
    // the line and not as a bare field.
    EXPECT_NE(rows[0].find(changed), std::string::npos);
    for (const char* name : {"Doc 0.png", "Doc 2.png"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(dest_.path / "Docs" / name));
    }
}

}  // namespace
}  // namespace kestrabel
