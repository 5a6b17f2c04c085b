// The simulated pages in a real headless Chromium. Without a driver, the pages' own test aid
// (?cloudsim-selfcheck=...) works them like a person and leaves its observations in the DOM,
// which the browser dumps.
#include <sys/stat.h>

#include "cloudsim_fixture.h"

namespace kestrabel::cloudsim::testing {
namespace {

// Each test builds a Simulator from a fault tree, points a headless browser at it and asserts on
// what the page became. folder_page picks the folder and the check, Chromium::dump runs the
// browser once and returns the final DOM, and selfcheck cuts the page's JSON observations out of
// that DOM. Some tests also read the simulator's own state to see what the browser's visit caused
// there. The tests skip when the browser binary is absent.
const char* CHROMIUM = "/usr/bin/chromium";

// Holds a reference to the simulator, so the Simulator must be declared first and outlive this
// object. The temporary folder contains the browser profile, which is shared by successive dumps
// from one object and removed with it.
class Chromium {
public:
    explicit Chromium(const Simulator& sim) : sim_(sim), folder_(temp_folder("chromium")) {}
    ~Chromium() { std::filesystem::remove_all(folder_); }

    // The document as the browser holds it after its scripts ran (in virtual time).
    std::string dump(const std::string& url) {
        // The argv array below points into these strings, so the vector must be complete before
        // argv is built and stay alive until the spawn.
        std::vector<std::string> args = {CHROMIUM,
                                         "--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--window-size=1400,900",
                                         "--user-data-dir=" + (folder_ / "profile").string()};
        // Chromium refuses to start as root with its sandbox enabled, which is common in
        // containers.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        for (const std::string& arg : sim_.browser_args())
            args.push_back(arg);
        // Virtual time fast-forwards page timers, so up to 60 seconds of page delays can pass
        // without waiting that long for real.
        args.push_back("--virtual-time-budget=60000");
        args.push_back("--dump-dom");
        args.push_back(url);
        auto out_path = folder_ / "dom.html";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to a file instead of a pipe because the parent only polls for exit, and a
        // large DOM would fill an unread pipe and stall the child. O_TRUNC clears the previous
        // dump when the object is reused.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, CHROMIUM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        // EXPECT_EQ records the failure but carries on, so this return keeps the code below from
        // waiting on a child that was never started.
        if (spawned != 0) return "";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        int status = 0;
        // waitpid with WNOHANG returns 0 while the child is still running, so this polls every 50
        // ms. The 180 second limit is real time, separate from the virtual budget. On timeout the
        // kill is followed by a blocking wait, so that no zombie remains.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "Chromium did not finish " << url;
                return "";
            }
            ::usleep(50000);
        }
        std::ifstream in(out_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Json selfcheck(const std::string& url) {
        std::string dom = dump(url);
        const std::string open = "<pre id=\"cloudsim-selfcheck\">";
        auto start = dom.find(open);
        if (start == std::string::npos) {
            ADD_FAILURE() << "no self-check result in " << dom.substr(0, 3000);
            return Json::object();
        }
        start += open.size();
        // start has already moved past the opening tag, so the substring runs from there up to the
        // closing tag and holds the JSON alone.
        return Json::parse(dom.substr(start, dom.find("</pre>", start) - start));
    }

private:
    const Simulator& sim_;
    std::filesystem::path folder_;
};

// The check name comes last in the address, so a caller can append more parameters, as the
// download test does with "&cloudsim-file=gone.pdf".
std::string folder_page(const std::string& id, const std::string& check = "list") {
    return "https://assets.adobe.com/files/id/" + id + "?view=difolder&cloudsim-selfcheck=" + check;
}

// Keeps the order of the rows, so comparing the result with a list checks sorting as well as
// content.
std::vector<std::string> names_of(const Json& rows) {
    std::vector<std::string> names;
    for (const Json& row : rows)
        names.push_back(row["name"]);
    return names;
}

bool have_chromium() {
    struct stat st;
    return ::stat(CHROMIUM, &st) == 0;
}

// A macro because GTEST_SKIP returns from the enclosing function; inside a helper function it
// would leave only the helper and the test would go on.
#define REQUIRE_CHROMIUM() \
    if (!have_chromium()) GTEST_SKIP() << "Debian's chromium is not installed"

TEST(CloudsimPages, SignedOutBrowserLandsOnTheSignInPage) {
    REQUIRE_CHROMIUM();
    Simulator sim(fault_tree({{"signed_in", false}}));
    Chromium browser(sim);
    std::string dom = browser.dump(sim.line()["start_url"]);
    EXPECT_NE(dom.find("id=\"signin-continue\""), std::string::npos) << dom.substr(0, 2000);
    EXPECT_NE(dom.find("value=\"https://assets.adobe.com/files/cloud-documents\""),
              std::string::npos)
        << "the sign-in form does not carry the address to return to";
    EXPECT_EQ(dom.find("cdo-ListItem"), std::string::npos);
    // Nothing may have been listed for a browser that is not signed in.
    EXPECT_EQ(sim.state()["listings"].size(), 0u);
}

TEST(CloudsimPages, ListViewIsReachableFromGridViewAndTheListIsVirtual) {
    REQUIRE_CHROMIUM();
    Json tree = fault_tree({{"signed_in", true}, {"view", "grid"}});
    Simulator sim(tree);
    // The model is loaded from the same JSON as the simulator, so the expected values follow the
    // tree instead of being copied here.
    Tree model = load_tree(tree);
    Chromium browser(sim);
    Json seen = browser.selfcheck(folder_page(LONG_ID));
    EXPECT_EQ(seen["host"], FILES_HOST);
    EXPECT_NE(percent_decode(seen["path"].get<std::string>()).find(LONG_ID), std::string::npos)
        << "the redirected address lost the folder identifier";
    EXPECT_EQ(seen["view_before"], "grid");
    EXPECT_TRUE(seen["clicked_list"].get<bool>());

    const std::vector<std::string>& ids = model.entries.at(LONG_ID).children;
    // Fatal on a mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(seen["rows"].size(), ids.size()) << "a scroll to the bottom did not reach every row";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Json& row = seen["rows"][i];
        const Entry& e = model.entries.at(ids[i]);
        SCOPED_TRACE(e.name);
        EXPECT_EQ(row["id"], e.id);
        EXPECT_EQ(row["name"], e.name);
        EXPECT_EQ(row["type"], "PNG");
        // Rows are stacked 48 apart without gaps, so the row at index 3 must sit at 144.
        EXPECT_EQ(row["offset"], 48 * i);
        EXPECT_EQ(row["datetime"], e.datetime);
        EXPECT_EQ(row["title"], e.title);
        EXPECT_EQ(row["downloadable"], true);
        EXPECT_EQ(row["folder"], false);
        if (i == 3) {
            EXPECT_EQ(row["modified"], "\u20663\u00a0days ago\u2069")
                << "the text must stay as given";
        }
    }
    // Rows collected over the whole scroll may be many, but the most present at one time must lie
    // between 11 and 59.
    EXPECT_GT(seen["max_rendered"].get<int>(), 10);
    EXPECT_LT(seen["max_rendered"].get<int>(), 60)
        << "the list rendered far more rows than it shows";
}

TEST(CloudsimPages, RowsThatArriveLateAreStillReached) {
    REQUIRE_CHROMIUM();
    Simulator sim(fault_tree());
    Chromium browser(sim);
    struct Case {
        std::string folder, stem;
        int count;
    } cases[] = {{TRICKLE_ID, "Trickle", 170}, {LATE_ID, "Late", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        Json seen = browser.selfcheck(folder_page(c.folder));
        std::vector<std::string> expected;
        // Names count from zero, so the first case expects "Trickle 0.png" to "Trickle 169.png",
        // in that order.
        for (int i = 0; i < c.count; ++i)
            expected.push_back(c.stem + " " + std::to_string(i) + ".png");
        EXPECT_EQ(names_of(seen["rows"]), expected);
    }
}

TEST(CloudsimPages, EmptyAndBrokenFoldersShowNoRows) {
    REQUIRE_CHROMIUM();
    Simulator sim(fault_tree());
    Chromium browser(sim);
    Json empty = browser.selfcheck(folder_page(EMPTY_ID));
    EXPECT_EQ(empty["empty"], "No files to show");
    EXPECT_TRUE(empty["rows"].empty());
    Json broken = browser.selfcheck(folder_page(BROKEN_ID));
    EXPECT_NE(broken["error"].get<std::string>().find("Something went wrong"), std::string::npos);
    EXPECT_TRUE(broken["rows"].empty());
}

TEST(CloudsimPages, PrefilledSearchAndChosenTypeNarrowTheList) {
    REQUIRE_CHROMIUM();
    {
        Simulator sim(fault_tree({{"signed_in", true}, {"view", "list"}, {"search", "sample.p"}}));
        Chromium browser(sim);
        Json seen = browser.selfcheck(folder_page(PLAIN_ID));
        EXPECT_EQ(seen["search_before"], "sample.p");
        // The view already starts as a list, so the check has no need to switch it.
        EXPECT_FALSE(seen["clicked_list"].get<bool>());
        EXPECT_EQ(names_of(seen["rows"]),
                  (std::vector<std::string>{"sample.psd", "sample.psb", "sample.png", "sample.pdf",
                                            "sample.pptx"}));
    }
    {
        Simulator sim(
            fault_tree({{"signed_in", true}, {"view", "list"}, {"type_filter", "Adobe Express"}}));
        Chromium browser(sim);
        Json seen = browser.selfcheck(
            "https://assets.adobe.com/files/cloud-documents?cloudsim-selfcheck=list");
        // rfind with position 0 matches only at the start, so the label may carry further text
        // after the type.
        EXPECT_EQ(seen["filter_before"].get<std::string>().rfind("Adobe Express", 0), 0u);
        std::vector<std::string> names = names_of(seen["rows"]);
        // Fatal on a mismatch, because index 12 below is the last of these 13 rows.
        ASSERT_EQ(names.size(), 13u);
        EXPECT_EQ(names.back(), "Bad exports");
        EXPECT_EQ(seen["rows"][12]["type"], "Adobe Express");
        EXPECT_EQ(seen["rows"][0]["folder"], true);
        // The filter still applies in this simulator, and the message differs from the "No files
        // to show" of a folder that is really empty.
        Json empty = browser.selfcheck(folder_page(PLAIN_ID));
        EXPECT_EQ(empty["empty"], "No compatible files to show");
    }
}

TEST(CloudsimPages, RefusedDownloadShowsTheSitesErrorPageInTheTab) {
    REQUIRE_CHROMIUM();
    Simulator sim(fault_tree());
    Chromium browser(sim);
    // Uses dump and not selfcheck, since the error page replaces the files page and no
    // observations are left to parse.
    std::string dom = browser.dump(folder_page(FAULTS_ID, "download") + "&cloudsim-file=gone.pdf");
    EXPECT_NE(dom.find("<h1>This file is not available</h1>"), std::string::npos)
        << dom.substr(0, 3000);
    EXPECT_EQ(dom.find("cloudsim-selfcheck"), std::string::npos) << "the files page stayed";
    EXPECT_EQ(sim.state()["transfers"], 0);
}

TEST(CloudsimPages, HostileNamesRenderAsPlainText) {
    REQUIRE_CHROMIUM();
    Json tree = fault_tree();
    Simulator sim(tree);
    Tree model = load_tree(tree);
    Chromium browser(sim);
    Json seen = browser.selfcheck(folder_page(HOSTILE_ID));
    // Keyed by identifier, so two rows with the same one would collapse and fail the size check
    // below.
    std::map<std::string, Json> by_id;
    for (const Json& row : seen["rows"])
        by_id[row["id"]] = row;
    ASSERT_EQ(by_id.size(), model.entries.at(HOSTILE_ID).children.size());
    for (const std::string& id : model.entries.at(HOSTILE_ID).children) {
        const Entry& e = model.entries.at(id);
        if (e.name.find('\t') != std::string::npos || e.name.find('\x01') != std::string::npos)
            continue;  // rendered text collapses white space, as on any page
        SCOPED_TRACE(e.name);
        EXPECT_EQ(by_id[id]["name"], e.name);
    }
    EXPECT_TRUE(by_id.count("urn:aaid:sc:US:bad id\"quote"));
    EXPECT_EQ(by_id[PLAIN_ID]["folder"], true);
}

TEST(CloudsimPages, EditorShowsTitleDownloadPanelAndFormats) {
    REQUIRE_CHROMIUM();
    Simulator sim(fault_tree());
    Chromium browser(sim);
    Json seen = browser.selfcheck("https://new.express.adobe.com/id/" + PROJECT_ID +
                                  "?cloudsim-selfcheck=editor");
    EXPECT_EQ(seen["host"], EXPRESS_HOST);
    EXPECT_EQ(seen["title"], "Poster");
    EXPECT_TRUE(seen["dialog_open"].get<bool>());
    EXPECT_EQ(seen["format_control"].get<std::string>().rfind("File format", 0), 0u);
    Json expected = Json::array();
    for (const char* label : {"PSD", "JPG", "PNG", "PDF Standard", "PDF Print", "MP4", "PPTX"})
        expected.push_back({{"label", label}, {"disabled", false}});
    expected.push_back({{"label", "GIF"}, {"disabled", true}});
    // Compares order, labels and disabled flags together; only GIF, listed last, is disabled.
    EXPECT_EQ(seen["options"], expected);
}

}  // namespace
}  // namespace kestrabel::cloudsim::testing
