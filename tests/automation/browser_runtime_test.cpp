/*
 * Tests how a browser program is found, which extra arguments it may be given and what is logged
 * when it opens. Tests steer the code through environment variables, which the fixture clears
 * beforehand, or through a finder function that takes the place of the program lookup. Log lines
 * are gathered in the fixture and compared as a whole, so an extra or repeated line fails a test.
 * The last tests open a real Chromium, and those that show a window are skipped without a display.
 */
#include "automation/browser_runtime.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "support/simulator.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* const FIXED_SENTENCE =
    "Could not open Google Chrome or Microsoft Edge. Install a supported browser, or check its "
    "installation. Safari and Firefox cannot run this downloader.";
const char* const REDIRECT_LINE =
    "Testing: browser addresses are redirected (KESTRABEL_BROWSER_ARGS or KESTRABEL_BROWSER is "
    "set).";

// Keeps the two testing variables as this test wants them and restores them afterwards.
class BrowserRuntimeTest : public ::testing::Test {
protected:
    // Clearing both variables keeps a developer's or a build machine's own settings out of the
    // test: a leftover value would add the redirect notice to the log or replace the browser that
    // the lookup finds.
    void SetUp() override {
        saved_args_ = env_text("KESTRABEL_BROWSER_ARGS");
        saved_browser_ = env_text("KESTRABEL_BROWSER");
        unset_env("KESTRABEL_BROWSER_ARGS");
        unset_env("KESTRABEL_BROWSER");
    }
    void TearDown() override {
        restore("KESTRABEL_BROWSER_ARGS", saved_args_);
        restore("KESTRABEL_BROWSER", saved_browser_);
    }
    // The optional keeps a variable that was unset apart from one set to an empty text: the first
    // is removed again. Tests that change other variables, such as TMPDIR, call this themselves.
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            set_env(name, *value);
        else
            unset_env(name);
    }
    // The returned function holds a pointer to the fixture, so it may be used only while the test
    // object lives. GoogleTest builds a new object for each test, which is why lines_ starts empty
    // without being cleared.
    LogFunction recorder() {
        return [this](const std::string& line) { lines_.push_back(line); };
    }

    std::optional<std::string> saved_args_, saved_browser_;
    std::vector<std::string> lines_;
    Driver driver_;
};

fs::path chromium() {
    return "/usr/bin/chromium";
}

TEST_F(BrowserRuntimeTest, BothChannelsMissingGiveTheSentenceAndOneLinePerChannelInOrder) {
    // Takes the place of the program lookup. Throwing means that the channel has no program, and
    // the text thrown becomes the reason printed after that channel's name: for chrome it is "no
    // chrome here".
    const auto missing = [](const std::string& channel) -> fs::path {
        throw std::runtime_error("no " + channel + " here");
    };
    try {
        launch_browser(driver_, recorder(), missing);
        FAIL() << "a browser opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), std::string(FIXED_SENTENCE) +
                                                 "\nGoogle Chrome: no chrome here"
                                                 "\nMicrosoft Edge: no msedge here");
    }
    EXPECT_TRUE(lines_.empty());
}

TEST_F(BrowserRuntimeTest, ABrokenBrowserProgramIsNotedWithItsReason) {
    // This variable overrides the lookup for both channels, so both are tried with the same path
    // and the two reasons name it alike.
    set_env("KESTRABEL_BROWSER", "/nonexistent/chrome");
    try {
        launch_browser(driver_, recorder());
        FAIL() << "a browser opened";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind(FIXED_SENTENCE, 0), 0u);
        EXPECT_THAT(text, HasSubstr("\nGoogle Chrome: The browser program /nonexistent/chrome"));
        EXPECT_THAT(text, HasSubstr("\nMicrosoft Edge: The browser program /nonexistent/chrome"));
    }
    EXPECT_EQ(lines_, std::vector<std::string>{REDIRECT_LINE});
}

#ifndef _WIN32
TEST_F(BrowserRuntimeTest, ATemporaryFolderTooLongForTheBrowserIsNamedInsteadOfBlamingTheBrowser) {
    TempFolder temp("tmpdir");
    const std::optional<std::string> saved = env_text("TMPDIR");
    // The longest path the browser's control socket allows, and one character more.
    const fs::path fits = temp.path / std::string(62 - path_text(temp.path).size() - 1, 'f');
    // The 1 subtracted stands for the separator. With a temporary path of 20 characters the name
    // gets 63 - 20 - 1 = 42, and 20 + 1 + 42 is 63 again. The sizes are unsigned, so the temporary
    // path must have at most 60 characters for both names to have at least one.
    const fs::path longer = temp.path / std::string(63 - path_text(temp.path).size() - 1, 'l');
    for (const auto& folder : {fits, longer})
        fs::create_directories(folder);
    set_env("TMPDIR", path_text(fits));
    EXPECT_EQ(temporary_folder_problem(), "");
    set_env("TMPDIR", path_text(longer));
    const std::string expected = "The temporary folder " + path_text(longer) +
                                 " has too long a path for the browser (63 characters; at most "
                                 "62). Set TMPDIR to a shorter folder, such as /tmp, and start "
                                 "again.";
    EXPECT_EQ(temporary_folder_problem(), expected);
    try {
        // The finder would supply a program, yet the launch stops at the folder. The message is
        // the bare sentence about the folder, without the fixed sentence or a line for each
        // channel.
        launch_browser(driver_, recorder(), [](const std::string&) { return chromium(); });
        FAIL() << "a browser opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), expected);
    }
    restore("TMPDIR", saved);
}
#endif

TEST_F(BrowserRuntimeTest, ChannelsResolveToThisPlatformsInstalledPrograms) {
    EXPECT_EQ(channel_executable("firefox"), std::nullopt);
    EXPECT_THROW(browser_executable("safari"), std::runtime_error);
    // This machine has Debian's Chromium and no Google Chrome.
    if (!fs::exists("/opt/google/chrome/chrome")) {
        EXPECT_EQ(channel_executable("chrome"), chromium());
    }
    if (!channel_executable("msedge")) {
        try {
            browser_executable("msedge");
            FAIL() << "Edge was found";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("Microsoft Edge is not installed"));
            EXPECT_THAT(error.what(), HasSubstr("/opt/microsoft/msedge/msedge"));
        }
    }
    // The variable wins over the channel's own places, and its path is returned as given, with no
    // need for a program to be there.
    set_env("KESTRABEL_BROWSER", "/somewhere/else");
    EXPECT_EQ(browser_executable("msedge"), fs::path("/somewhere/else"));
}

// The start-up check once had a list of its own and reported browsers no launch would start.
TEST_F(BrowserRuntimeTest, TheStartUpCheckFindsWhatALaunchStarts) {
    const char* const variables[] = {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // TearDown does not cover these variables, so they are saved here and put back at the end.
    // Pointing them into a temporary folder lets the Windows locations be tested on another
    // platform.
    for (const char* name : variables) {
        saved.emplace_back(name, env_text(name));
        unset_env(name);
    }
    TempFolder temp("locations");
    const fs::path machine = temp.path / "Program Files";
    const fs::path user = temp.path / "Local";
    const fs::path edge = machine / "Microsoft/Edge/Application/msedge.exe";
    const fs::path chrome = user / "Google/Chrome/Application/chrome.exe";
    for (const auto& program : {edge, chrome}) {
        fs::create_directories(program.parent_path());
        write_text_file(program, "exe");
    }
    // Stands where a machine-wide Chrome would be. A lookup that asked only whether the path
    // exists would take this folder for a program; the expectations below show that it is passed
    // over.
    fs::create_directories(machine / "Google/Chrome/Application/chrome.exe");  // a folder
    set_env("PROGRAMFILES", path_text(machine));
    // Both variables lead to one folder, so the same Edge program is reached twice; the count
    // further down checks that it is still reported once.
    set_env("PROGRAMFILES(X86)", path_text(machine));
    set_env("LOCALAPPDATA", path_text(user));

    const auto found = installed_browsers();
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(std::vector<fs::path>(found.begin(), found.begin() + 2),
              (std::vector<fs::path>{edge, chrome}));
    EXPECT_EQ(std::count(found.begin(), found.end(), edge), 1) << "listed once";
    EXPECT_EQ(channel_executable("msedge"), edge);
    EXPECT_EQ(channel_executable("chrome"), chrome) << "the per-user Chrome before Chromium";
    // Ties the two lists together: each program reported as installed must also be among the
    // locations a launch searches, under a channel that a launch tries.
    for (const auto& program : found) {
        SCOPED_TRACE(path_text(program));
        const auto locations = browser_locations();
        const auto at = std::find_if(locations.begin(), locations.end(), [&](const auto& location) {
            return location.path == program;
        });
        ASSERT_NE(at, locations.end());
        EXPECT_TRUE(at->channel == "chrome" || at->channel == "msedge");
    }
    for (const auto& [name, value] : saved)
        restore(name.c_str(), value);
}

TEST_F(BrowserRuntimeTest, ExtraArgumentsMustBeAJsonArrayOfSafeTexts) {
    struct Case {
        // The raw text of the variable. It must parse as JSON, be an array and hold nothing but
        // texts, so a bare switch, an object and an array with a number in it are refused.
        const char* value;
        std::vector<std::string> expected;  // empty with refused = true
        bool refused;
    } cases[] = {
        {"[\"--host-resolver-rules=MAP assets.adobe.com 127.0.0.1:8443\", "
         "\"--ignore-certificate-errors-spki-list=AAAA\"]",
         {"--host-resolver-rules=MAP assets.adobe.com 127.0.0.1:8443",
          "--ignore-certificate-errors-spki-list=AAAA"},
         false},
        {"[]", {}, false},
        {"--lang=de", {}, true},
        {"{\"a\": 1}", {}, true},
        {"[\"--lang=de\", 3]", {}, true},
        {"[\"--remote-debugging-port=9222\"]", {}, true},
        {"[\"--user-data-dir=/home/someone/.config/google-chrome\"]", {}, true},
        // The browser takes switches with a single dash as well.
        {"[\"-remote-debugging-port=9339\"]", {}, true},
        {"[\"---remote-debugging-address=0.0.0.0\"]", {}, true},
        {"[\"-user-data-dir=/home/someone/.config/google-chrome\"]", {}, true},
        {"[\"--lang=de\", \"-remote-debugging-socket\"]", {}, true},
        // An allowed name must be the whole switch.
        {"[\"--host-resolver-rules-note\"]", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        set_env("KESTRABEL_BROWSER_ARGS", c.value);
        if (c.refused) {
            EXPECT_THROW(extra_browser_arguments(), ValidationError);
            // The launch must refuse as well: starting the browser with the bad arguments left out
            // would run it without the redirection that the variable asked for.
            EXPECT_THROW(launch_channel(driver_, "chrome", true, recorder()), ValidationError);
        } else {
            EXPECT_EQ(extra_browser_arguments(), c.expected);
        }
    }
    unset_env("KESTRABEL_BROWSER_ARGS");
    EXPECT_TRUE(extra_browser_arguments().empty());
}

// Only the switches that point the browser at the simulated cloud are passed on; any other
// could load code into the signed-in browser or write its traffic somewhere, so the launch
// fails naming it.
TEST_F(BrowserRuntimeTest, ExtraArgumentsOtherThanTheRedirectionAreRefusedByName) {
    struct Case {
        std::vector<std::string> arguments;
        // How the error names the argument: a switch by its name without the value, anything that
        // is not a switch whole and in quotation marks. In the second case the allowed switch
        // comes first, and the error still names the other one.
        const char* shown;
    } cases[] = {
        {{"--load-extension=/tmp/extension"}, "--load-extension"},
        {{"--host-resolver-rules=MAP a.example 127.0.0.1", "--log-net-log=/tmp/net.json"},
         "--log-net-log"},
        {{"--disk-cache-dir=/elsewhere"}, "--disk-cache-dir"},
        {{"--user-agent=Probe/1.0"}, "--user-agent"},
        {{"https://example.com/"}, "\"https://example.com/\""},
    };
    for (const auto& c : cases) {
        Json list = c.arguments;
        SCOPED_TRACE(list.dump());
        set_env("KESTRABEL_BROWSER_ARGS", list.dump());
        const std::string expected =
            std::string("KESTRABEL_BROWSER_ARGS may not contain ") + c.shown +
            ": only --host-resolver-rules and --ignore-certificate-errors-spki-list are allowed.";
        try {
            launch_channel(driver_, "chrome", true, recorder());
            ADD_FAILURE() << "the browser was launched";
        } catch (const ValidationError& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

// The browser trims white space around each argument before it looks for a switch, and
// lower-cases switch names on Windows only; every spelling it would obey of a switch that is
// not allowed is refused, and an allowed one is accepted however it is spelled.
TEST_F(BrowserRuntimeTest, RefusedSwitchesAreRecognisedAsTheBrowserReadsThem) {
    struct Case {
        // Texts holding a NUL are built with an explicit length, since a plain literal would end
        // at it. "--user-data-dir" has 15 characters, the NUL is one and "=/nowhere" has 9, which
        // makes the 25 given below.
        std::vector<std::string> arguments;
        // Two answers are needed because Windows takes a switch in capitals or after a slash and
        // other platforms do not: "/host-resolver-rules=..." is an allowed switch on Windows and
        // an unknown argument elsewhere.
        bool refused_on_windows;
        bool refused_elsewhere;
    } cases[] = {
        {{" --remote-debugging-port=9222"}, true, true},
        {{"\t--user-data-dir=/home/someone/.config/google-chrome"}, true, true},
        {{"--remote-debugging-port=9222 "}, true, true},
        {{"\r\n\v\f--remote-debugging-address=0.0.0.0\n"}, true, true},
        {{"  -remote-debugging-socket"}, true, true},
        {{"\u00a0\u3000--remote-debugging-port=9222\u2029"}, true, true},
        // A NUL ends the argument the browser receives: "--user-data-dir" with no value.
        {{std::string("--user-data-dir\0=/nowhere", 25)}, true, true},
        {{std::string("--lang=de\0 --remote-debugging-port=1", 36)}, true, true},
        // Three dashes: the browser reads "-remote-debugging-port", refused all the same.
        {{" ---remote-debugging-port=9222"}, true, true},
        // A lone "--" ends the browser's switches, but a wrapper script may drop it.
        {{"--", "--remote-debugging-port=9222"}, true, true},
        {{"--lang=de", "--", " --user-data-dir=/elsewhere"}, true, true},
        // Elsewhere not the browser's switches, and not allowed either.
        {{"--REMOTE-DEBUGGING-PORT=9222"}, true, true},
        {{" --User-Data-Dir=/elsewhere"}, true, true},
        {{"/remote-debugging-port=9222"}, true, true},
        {{" /User-Data-Dir=C:\\elsewhere"}, true, true},
        // Not switches at all (the browser opens them as addresses), or other switches.
        {{"x --remote-debugging-port=9222"}, true, true},
        {{"--lang=de --remote-debugging-port=9222"}, true, true},
        {{" --lang=de", "--"}, true, true},
        {{"--remote-debugging-pipe"}, true, true},
        // An allowed switch however the browser would read it.
        {{" --host-resolver-rules=MAP a.example 127.0.0.1\t"}, false, false},
        {{"-ignore-certificate-errors-spki-list=AAAA"}, false, false},
        {{"--HOST-RESOLVER-RULES=MAP a.example 127.0.0.1"}, false, true},
        {{"/host-resolver-rules=MAP a.example 127.0.0.1"}, false, true},
    };
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
#endif
    for (const auto& c : cases) {
        // JSON writes control characters as escapes, so they survive in an environment variable,
        // which could not hold a NUL itself. They become real characters again only when the list
        // is parsed.
        Json list = c.arguments;
        SCOPED_TRACE(list.dump());
        set_env("KESTRABEL_BROWSER_ARGS", list.dump());
        if (windows ? c.refused_on_windows : c.refused_elsewhere) {
            EXPECT_THROW(extra_browser_arguments(), ValidationError);
        } else {
            // Accepted arguments come back exactly as spelled, spaces and tabs included; trimming
            // and lower-casing serve the check only.
            EXPECT_EQ(extra_browser_arguments(), c.arguments);
        }
    }
}

// The simulated cloud answers for Adobe's address only when both switches reached the browser.
TEST_F(BrowserRuntimeTest, TestingArgumentsReachTheBrowserAndAreAnnouncedOnce) {
    testing::Simulator sim(testing::Simulator::Json{{"session", {{"signed_in", true}}},
                                                    {"items", testing::Simulator::Json::array()}},
                           "runtime");
    set_env("KESTRABEL_BROWSER_ARGS", Json(sim.browser_args()).dump());
    Browser browser = launch_channel(driver_, "chrome", true, recorder());
    Page page = browser.new_context().new_page();
    page.go_to(sim.start_url());
    EXPECT_EQ(page.evaluate("() => location.href"), sim.start_url());
    EXPECT_EQ(lines_, std::vector<std::string>{REDIRECT_LINE});
    browser.close();
}

TEST_F(BrowserRuntimeTest, NoAnnouncementWithoutTheTestingVariables) {
    // Unlike launch_browser, launch_channel writes no opening line, so the log stays empty when no
    // testing variable is set.
    Browser browser = launch_channel(driver_, "chrome", true, recorder());
    EXPECT_TRUE(browser.is_connected());
    EXPECT_TRUE(lines_.empty());
    browser.close();
}

// The visible window needs a display; CI provides one through Xvfb.
TEST_F(BrowserRuntimeTest, ChromeMissingOpensEdgeAndSaysSo) {
    if (!env_text("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    TempFolder folder("edge");
    const fs::path edge = folder.path / "msedge";
    fs::create_symlink(chromium(), edge);
    const auto only_edge = [&](const std::string& channel) -> fs::path {
        if (channel == "chrome") throw std::runtime_error("not here");
        return edge;
    };
    Browser browser = launch_browser(driver_, recorder(), only_edge);
    // The reason Chrome was passed over is not logged once Edge opens; it would appear only in the
    // error raised when both channels fail.
    EXPECT_EQ(lines_, std::vector<std::string>{
                          "Opened Microsoft Edge in a separate backup session. Keep this browser "
                          "window open."});
    Page page = browser.new_context().new_page();
    page.set_content("<h1>Driver works</h1>");
    EXPECT_EQ(page.get_by_role("heading").inner_text(), "Driver works");
    browser.close();
}

TEST_F(BrowserRuntimeTest, ChromeIsTriedFirst) {
    if (!env_text("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    std::vector<std::string> tried;
    Browser browser = launch_browser(driver_, recorder(), [&](const std::string& channel) {
        tried.push_back(channel);
        return chromium();
    });
    // The finder is asked for one channel at a time: once Chrome's program opens, msedge is not
    // looked up.
    EXPECT_EQ(tried, std::vector<std::string>{"chrome"});
    // Named as what runs: a stand-in Chromium is not called Chrome.
    EXPECT_EQ(lines_, std::vector<std::string>{
                          "Opened Chromium in a separate backup session. Keep this browser "
                          "window open."});
    browser.close();
}

}  // namespace
}  // namespace kestrabel
