/*
 * Starts real browsers and ends them in many ways: closed, dropped, stopped with their driver,
 * killed or crashed. Each time it looks at what remains of processes, profile folders and open
 * handles. Processes are found by the profile path on their command line, so tests note that path
 * while the browser runs and search for it afterwards. Other tests plant profiles, links and
 * foreign processes to check that cleaning up takes what was abandoned and leaves the rest.
 * Several of them fork or change TMPDIR for the whole process, and have to reap their children and
 * put the variable back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "common/uuid.h"
#include "driver/browser_fixture.h"
#include "driver/browser_process.h"
#include "temp_folder.h"

namespace kestrabel::testing {
namespace {

namespace fs = std::filesystem;

// Returns what the command wrote to its standard output, and an empty text if it could not be
// started. The exit status is not passed on, so a caller has to recognise a failed command by its
// output.
std::string command_output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return text;
    char chunk[4096];
    // fread gives 0 at the end of the output as well as on an error, and either ends the loop.
    while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe))
        text.append(chunk, got);
    ::pclose(pipe);
    return text;
}

// Waits (handling events) until the page notices that it was closed.
bool notices_closing(const Page& page) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!page.is_closed() && std::chrono::steady_clock::now() < deadline)
        page.wait(50ms);
    return page.is_closed();
}

class LifecycleTest : public ::testing::Test {
protected:
    FixtureServer server_;
    // Declared after the server and so destroyed before it: the driver goes while the server is
    // still there.
    Driver driver_;
};

TEST_F(LifecycleTest, ClosingLeavesNoProcessNoZombieAndNoProfile) {
    Browser browser = driver_.launch(headless_options());
    const fs::path profile = browser.profile_folder();
    const long pid = browser.process_id();
    // What the browser said of itself at launch stays readable, also after it closed.
    EXPECT_THAT(browser.version(), ::testing::MatchesRegex("(Headless)?Chrome/[0-9.]+"));
    EXPECT_THAT(browser.protocol_version(), ::testing::MatchesRegex("[0-9]+\\.[0-9]+"));
    Page page = browser.new_context().new_page();
    page.go_to(server_.fixture("closing.html"));
    // Shows that the search finds the running browser; without this, finding nothing after the
    // close would prove little.
    ASSERT_FALSE(processes_mentioning(profile.string()).empty());

    browser.close();
    EXPECT_FALSE(browser.is_connected());
    EXPECT_TRUE(page.is_closed());
    // Reaped: the id no longer names a process, not even a zombie.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_TRUE(processes_gone(profile.string()));
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_THAT(page.url(), ::testing::EndsWith("/fixtures/closing.html"));
    EXPECT_FALSE(browser.protocol_version().empty());
}

TEST_F(LifecycleTest, DroppingTheLastHandleEndsTheBrowser) {
    // Lives outside the block, because the path is needed after the last handle is gone.
    fs::path profile;
    {
        Browser browser = driver_.launch(headless_options());
        profile = browser.profile_folder();
        browser.new_context().new_page().go_to(server_.fixture("closing.html"));
    }
    EXPECT_TRUE(processes_gone(profile.string()));
    EXPECT_FALSE(fs::exists(profile));
}

TEST_F(LifecycleTest, DriverStopClosesTheBrowsersItLaunched) {
    Browser browser = driver_.launch(headless_options());
    const fs::path profile = browser.profile_folder();
    // The handle is still held here, so it is the driver that ends the browser, and the handle has
    // to report it.
    driver_.stop();
    EXPECT_FALSE(browser.is_connected());
    EXPECT_TRUE(processes_gone(profile.string()));
    EXPECT_FALSE(fs::exists(profile));
}

TEST_F(LifecycleTest, TheBrowserListensOnNoTcpPort) {
    Browser browser = driver_.launch(headless_options());
    Page page = browser.new_context().new_page();
    page.go_to(server_.fixture("closing.html"));
    const std::string listening = command_output("ss -ltnpH 2>&1");
    // The command sends its errors to the same output. If the shell cannot find ss, the text names
    // no process at all and the checks below would pass without having looked.
    ASSERT_EQ(listening.find("not found"), std::string::npos) << listening;
    const auto browser_processes = processes_mentioning(browser.profile_folder().string());
    ASSERT_FALSE(browser_processes.empty());
    for (long pid : browser_processes) {
        // The comma ends the number: without it, process 12 would also match an entry for pid=123.
        EXPECT_EQ(listening.find("pid=" + std::to_string(pid) + ","), std::string::npos)
            << listening;
    }
}

TEST_F(LifecycleTest, PageClosedByItselfIsNoticedAndFailsTheNextOperation) {
    Browser browser = driver_.launch(headless_options());
    BrowserContext context = browser.new_context();
    Page opener = context.new_page();
    opener.go_to(server_.fixture("closing.html"));
    opener.locator("#popup").click();
    // The popup is attached and released; the opener keeps answering meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each round also evaluates in the opener, so a popup that held up its opener would show here
    // and not just as a late second page.
    while (context.pages().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(opener.evaluate("() => 1 + 1"), 2);
        opener.wait(50ms);
    }
    ASSERT_EQ(context.pages().size(), 2u);
    Page popup = context.pages()[1];
    // The popup may be listed before it has reached its address; a click before that could look
    // for the button in the wrong document.
    popup.wait_for_url([](const std::string& url) { return url.ends_with("closing.html"); },
                       10000ms);
    popup.locator("#close-me").click();
    ASSERT_TRUE(notices_closing(popup));
    EXPECT_THAT(popup.url(), ::testing::EndsWith("/fixtures/closing.html"));
    try {
        popup.locator("#close-me").click(1000ms);
        FAIL() << "a closed page took a click";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The page was closed.");
    }
    EXPECT_FALSE(opener.is_closed());
    // The closed popup has left the context's list, although its handle can still be asked for its
    // address.
    EXPECT_EQ(context.pages().size(), 1u);
}

TEST_F(LifecycleTest, PageClosedFromOutsideIsNoticed) {
    Browser browser = driver_.launch(headless_options());
    BrowserContext context = browser.new_context();
    Page page = context.new_page();
    page.go_to(server_.fixture("closing.html"));
    // Disposing the context makes the browser destroy the tab, as when a user closes it.
    context.close();
    ASSERT_TRUE(notices_closing(page));
    EXPECT_THROW(page.title(), std::runtime_error);
    EXPECT_THROW(page.go_to(server_.fixture("closing.html")), std::runtime_error);
    EXPECT_TRUE(browser.is_connected());
}

TEST_F(LifecycleTest, KilledBrowserTurnsTheNextOperationIntoAClearError) {
    Browser browser = driver_.launch(headless_options());
    const fs::path profile = browser.profile_folder();
    Page page = browser.new_context().new_page();
    page.go_to(server_.fixture("closing.html"));
    // The link in the profile points to a socket in a folder of its own outside the profile. That
    // folder is looked up now, because the link goes with the profile and the folder must be gone
    // at the end as well.
    const fs::path singleton =
        fs::read_symlink(profile / "profile" / "SingletonSocket").parent_path();
    ASSERT_TRUE(fs::exists(singleton));
    ASSERT_EQ(::kill(static_cast<pid_t>(browser.process_id()), SIGKILL), 0);
    // Whichever operation comes first finds the browser dead and the others meet a connection
    // already known to be closed; the message must be the same for each.
    const std::function<void()> operations[] = {
        [&] { page.title(); },
        [&] { page.locator("#close-me").click(1000ms); },
        [&] { page.go_to(server_.fixture("closing.html")); },
        [&] { browser.new_context(); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "an operation on a killed browser went through";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "The browser was closed.");
        }
    }
    EXPECT_TRUE(page.is_closed());
    EXPECT_FALSE(browser.is_connected());
    // Closing after the kill must not throw, and it still has to remove the profile and the
    // singleton folder, which the killed browser could not do itself.
    browser.close();
    EXPECT_TRUE(processes_gone(profile.string()));
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(fs::exists(singleton));
}

// The profile's link to the singleton socket is the profile's content: a link to a folder
// that is not directly in the temporary folder is not followed.
TEST_F(LifecycleTest, ASingletonLinkOutsideTheTemporaryFolderIsNotFollowed) {
    Browser browser = driver_.launch(headless_options());
    const fs::path profile = browser.profile_folder();
    const fs::path link = profile / "profile" / "SingletonSocket";
    const fs::path singleton = fs::read_symlink(link).parent_path();
    // The last part is named like a singleton folder of Chromium, but it lies one level too deep:
    // its parent is the decoy folder, not the temporary folder. The process id keeps runs side by
    // side apart.
    const fs::path outside = fs::temp_directory_path() /
                             ("kestrabel-decoy-" + std::to_string(::getpid())) /
                             "org.chromium.Chromium.decoy";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep\n";
    // Killed rather than closed, so that the browser gets no chance to tidy up its own link and
    // folder. What close() finds is then the planted link.
    ASSERT_EQ(::kill(static_cast<pid_t>(browser.process_id()), SIGKILL), 0);
    fs::remove(link);
    fs::create_symlink(outside / "SingletonSocket", link);

    browser.close();
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_FALSE(fs::exists(profile));
    fs::remove_all(outside.parent_path());
    // With the link replaced, nothing leads close() to the real folder any more, so the test
    // removes it.
    fs::remove_all(singleton);
}

// Processes come and go while the helpers are searched: one that ends between the look at
// its folder and the read of its files is simply gone, not an error.
TEST(BrowserHelpers, FindsChildrenWhileOtherProcessesComeAndGo) {
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(sleeper, 0);
    std::atomic<bool> stop = false;
    // Makes and reaps children without a pause, so that process folders appear and vanish under
    // the search in the main thread.
    std::thread churn([&] {
        while (!stop) {
            const pid_t child = ::fork();
            if (child == 0) ::_exit(0);
            if (child > 0) ::waitpid(child, nullptr, 0);
        }
    });
    // Stays true only if the sleeper is found in every round: a search that merely gave up early
    // when another process vanished would not throw, but would miss it.
    bool sleeper_found = true;
    for (int round = 0; round < 300; ++round) {
        try {
            // No process carries this marker, so whatever is found is found as a child of this
            // process.
            const auto helpers = browser_helpers(::getpid(), "kestrabel-no-such-marker");
            sleeper_found = sleeper_found && std::any_of(helpers.begin(), helpers.end(),
                                                         [&](const HelperProcess& helper) {
                                                             return helper.pid == sleeper;
                                                         });
        } catch (const std::exception& error) {
            ADD_FAILURE() << "round " << round << ": " << error.what();
            // Leaves the loop but not the test: the thread must still be stopped and joined, since
            // destroying a joinable thread ends the program.
            break;
        }
    }
    stop = true;
    churn.join();
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_TRUE(sleeper_found);
    // Reaped and searched by the marker alone: nothing of ours is taken for a helper.
    EXPECT_TRUE(browser_helpers(0, "kestrabel-no-such-marker").empty());
}

// Closing a browser on a kept profile ends its own processes only: another program's browser
// on the same profile (here a stand-in that names it the same way) keeps running.
TEST_F(LifecycleTest, ClosingOnAKeptProfileLeavesOtherProgramsAlone) {
    TempFolder kept("kept-profile");
    // Passed to the shell after its command text, where it becomes $0. It thus stands on the
    // command line, as a browser's own argument would, without the shell acting on it.
    const std::string word = "--user-data-dir=" + kept.path.string();
    const pid_t other = ::fork();
    if (other == 0) {
        // Waits on a pipe it holds open itself, in the shell's own process: nothing it starts
        // could outlive it.
        int never_ends[2];
        // The process keeps the writing end open as well, so its read never meets the end of the
        // input and it runs until it is killed.
        if (::pipe(never_ends) != 0 || ::dup2(never_ends[0], STDIN_FILENO) < 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", "read line", word.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    LaunchOptions options = headless_options();
    options.persistent_profile = kept.path;
    {
        Browser browser = driver_.launch(options);
        browser.new_context().new_page().go_to(server_.fixture("closing.html"));
        browser.close();
    }
    // With WNOHANG, 0 means that the child is still running; had it ended, its id would come back.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other program was ended";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// The browser's list of downloads stays closed in every profile a launch uses; a kept
// profile's other preferences are the person's, and a file the browser could not read either
// is not touched.
TEST(DownloadsList, StaysClosedAndOtherPreferencesAreKept) {
    const struct {
        const char* what;
        const char* before;  // null: no file
        const char* after;
    } cases[] = {
        {"new profile", nullptr, R"({"download_bubble":{"partial_view_enabled":false}})"},
        {"kept profile", R"({"intl":{"accept_languages":"de"},"download_bubble":{"x":1}})",
         R"({"intl":{"accept_languages":"de"},"download_bubble":{"x":1,"partial_view_enabled":false}})"},
        {"unreadable", "{not json", "{not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempFolder profile("preferences");
        const fs::path file = profile.path / "Default" / "Preferences";
        // For the new profile not even the Default folder exists, so the function under test has
        // to create it.
        if (c.before) {
            fs::create_directories(file.parent_path());
            // The stream is a temporary, closed at the end of the statement, so the text is on
            // disk before the function reads it.
            std::ofstream(file) << c.before;
        }
        keep_downloads_list_closed(profile.path);
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // Compared byte for byte, so the order of the members counts too: "intl" has to stay ahead
        // of "download_bubble".
        EXPECT_EQ(text, c.after);
    }
}

// Started with standard descriptors closed, the pipes to the browser land on 0-2; the browser
// must still get them, not /dev/null.
TEST(LaunchWithoutStandardDescriptors, TheBrowserStillAnswers) {
    // In this style the child runs the test program afresh instead of going on from a fork, so
    // threads of the parent do not matter. The descriptors are closed in that child, and the test
    // run keeps its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            ::close(2);
            Driver driver;
            LaunchOptions options = headless_options();
            options.timeout = 30000ms;
            bool answered = false;
            try {
                Browser browser = driver.launch(options);
                // The child has no output left to report on, so the answer travels in its exit
                // code: 0 if the browser named its version, 1 otherwise.
                answered = !browser.version().empty();
                browser.close();
            } catch (const std::exception&) {
            }
            std::_Exit(answered ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LifecycleTest, CrashedPageCountsAsClosedAndFailsItsOperationsAtOnce) {
    Browser browser = driver_.launch(headless_options());
    Page page = browser.new_context().new_page();
    page.go_to(server_.fixture("closing.html"));
    try {
        // The navigation is just the means to crash the page, so its own outcome is ignored; what
        // counts is that the page reports itself closed.
        page.go_to("chrome://crash", 5000ms);
    } catch (const std::runtime_error&) {
        // The navigation itself may or may not report the crash.
    }
    ASSERT_TRUE(notices_closing(page));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(page.title(), std::runtime_error);
    EXPECT_THROW(page.locator("#close-me").click(20000ms), std::runtime_error);
    // Shorter than the click's own limit of 20 seconds, so a click that waited for its element on
    // the dead page would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// The program /bin/false exists but ends at once without a word, which sets "exited before
// answering" apart from a missing file. In the last case it is not the program but the temporary
// folder that stops the launch.
TEST_F(LifecycleTest, LaunchFailuresExplainTheProblem) {
    struct Case {
        const char* executable;
        const char* temp_folder;  // TMPDIR while launching; nullptr keeps it
        const char* expected;
    } cases[] = {
        {"/nonexistent/browser", nullptr, "does not exist"},
        {"/bin/false", nullptr, "exited before answering"},
        {"/bin/false", "/nonexistent", "Could not create a temporary browser profile"},
    };
    const auto saved_temp = env_text("TMPDIR");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        if (c.temp_folder) ::setenv("TMPDIR", c.temp_folder, 1);
        LaunchOptions options = headless_options();
        options.executable = c.executable;
        options.timeout = 10000ms;
        try {
            driver_.launch(options);
            ADD_FAILURE() << "launch succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.expected));
        }
        // Put back after each case, or the next launch would inherit the missing folder. A
        // variable that was unset before is removed rather than set to an empty text.
        if (saved_temp)
            ::setenv("TMPDIR", saved_temp->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
}

// A process id that no process has any more.
long ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped, so its number is free; the system may hand it out again later,
    // which is what the start value beside an id is for.
    return child;
}

// One line of an owners file, such as "4711 12345": the process id and when that process started.
// Together they tell a process from a later one that was given the same id.
std::string owner_line(long pid, unsigned long long start) {
    return std::to_string(pid) + " " + std::to_string(start) + "\n";
}

// A profile folder named like ours holding a cookie file and, unless owners is empty, an
// owners file (or a link to one elsewhere).
fs::path planted_profile(const std::string& owners, bool owners_as_link,
                         const fs::path& elsewhere) {
    const fs::path folder = fs::temp_directory_path() / ("kestrabel-browser-" + random_hex32());
    fs::create_directories(folder / "profile");
    std::ofstream(folder / "profile" / "Cookies") << "signed in\n";
    if (owners.empty()) return folder;
    if (!owners_as_link) {
        std::ofstream(folder / "kestrabel-owners") << owners;
        return folder;
    }
    // The linked file holds the same text a plain owners file would, so a profile that is kept in
    // this case is kept because of the link.
    const fs::path real = elsewhere / ("owners-" + random_hex8());
    std::ofstream(real) << owners;
    fs::create_symlink(real, folder / "kestrabel-owners");
    return folder;
}

// A profile goes only if its owners file is a plain file, can be read, and names no process still
// running. With start + 1 the id is in use but the start differs, so the owner counts as ended. In
// ended + live one running owner is enough to keep the folder.
TEST_F(LifecycleTest, AbandonedProfilesAreRemovedAtLaunchAndNothingElse) {
    const auto self = this_process();
    ASSERT_TRUE(self);
    const std::string ended = owner_line(ended_process_id(), 12345);
    const std::string live = owner_line(self->pid, self->start);
    struct Case {
        const char* label;
        std::string owners;  // empty: no owners file
        bool owners_as_link;
        bool removed;
    } cases[] = {
        {"program and browser ended", ended + owner_line(ended_process_id(), 678), false, true},
        {"id now used by another process", owner_line(self->pid, self->start + 1), false, true},
        {"program still running", live, false, false},
        {"program ended, browser still running", ended + live, false, false},
        {"no owners file", "", false, false},
        {"owners file not ours", "12 x\n", false, false},
        {"owners file is a link", ended, true, false},
    };
    TempFolder elsewhere("elsewhere");
    std::vector<fs::path> planted;
    for (const auto& c : cases)
        planted.push_back(planted_profile(c.owners, c.owners_as_link, elsewhere.path));
    // A link named like ours to a folder that looks abandoned.
    const fs::path target = elsewhere.path / "target";
    fs::create_directories(target / "profile");
    std::ofstream(target / "kestrabel-owners") << ended;
    std::ofstream(target / "profile" / "Cookies") << "signed in\n";
    const fs::path link = fs::temp_directory_path() / ("kestrabel-browser-" + random_hex32());
    fs::create_directory_symlink(target, link);

    // The removal happens during the launch; closing this browser just cleans up after it.
    driver_.launch(headless_options()).close();
    for (std::size_t i = 0; i < planted.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        // The cookie file is checked apart from the folder, so that a kept profile that had been
        // emptied would be noticed.
        EXPECT_EQ(fs::exists(planted[i] / "profile" / "Cookies"), !cases[i].removed);
        EXPECT_EQ(fs::exists(planted[i]), !cases[i].removed);
        // Clears away the profiles that were rightly kept, since later launches would leave them
        // there as well.
        fs::remove_all(planted[i]);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target / "kestrabel-owners"));
    EXPECT_TRUE(fs::exists(target / "profile" / "Cookies"));
    fs::remove(link);
}

// A program killed with its browser open leaves the profile behind; the next launch, by
// any program of ours, removes it.
TEST(AbandonedProfile, LeftByAKilledProgramIsRemovedByTheNextLaunch) {
    // A temporary folder of this test's own: a browser test running beside it would remove
    // the abandoned profile at its own launch, before this one looks.
    const TempFolder temp("abandoned");
    const auto saved_temp = env_text("TMPDIR");
    ::setenv("TMPDIR", temp.path.c_str(), 1);
    // Puts TMPDIR back from its destructor, so that also happens when a failed ASSERT leaves the
    // test early. It refers to saved_temp, which is declared before it and so outlives it, and it
    // runs before the temporary folder is deleted.
    struct Restore {
        const std::optional<std::string>& saved;
        ~Restore() { saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR"); }
    } restore{saved_temp};
    // Carries the profile path from the child to this process: the child is killed, and its memory
    // is not shared.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(report[0]);
        try {
            Driver driver;
            Browser browser = driver.launch(headless_options());
            const std::string profile = browser.profile_folder().string();
            // Has to be written before the child kills itself. SIGKILL runs no destructors, so
            // neither Browser nor Driver gets to close anything and the profile stays behind.
            [[maybe_unused]] auto written = ::write(report[1], profile.data(), profile.size());
            ::close(report[1]);
            ::raise(SIGKILL);
        } catch (const std::exception&) {
        }
        ::_exit(1);
    }
    ASSERT_GT(program, 0);
    ::close(report[1]);
    std::string profile;
    char chunk[4096];
    // Reads until the end of the pipe, which comes once no writing end is open; that is why this
    // process closed its own copy just above.
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;)
        profile.append(chunk, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(program, &status, 0);
    // Tells the intended kill from the exit code 1 of a child whose launch failed, which would
    // have left nothing to check.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(profile.empty());
    // Its browser ends by itself once the program's end of the pipe is gone.
    ASSERT_TRUE(processes_gone(profile));
    // The file must have outlasted both processes: without it the next launch would not take the
    // folder for an abandoned one.
    ASSERT_TRUE(fs::exists(fs::path(profile) / "kestrabel-owners"));

    Driver driver;
    // Launched while TMPDIR still points to the test's own folder, so this launch looks where the
    // killed program left its profile.
    Browser browser = driver.launch(headless_options());
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_TRUE(fs::exists(browser.profile_folder() / "kestrabel-owners"));
    browser.close();
}

// Builds the argument list without starting a browser, so the profile path need not exist.
TEST(BrowserArguments, QuietOnAClosedNetworkAndNeverAPort) {
    LaunchOptions options;
    options.headless = true;
    options.extra_args = {"--host-resolver-rules=MAP * 127.0.0.1"};
    const auto args = browser_arguments(options, "/tmp/profile");
    for (const char* expected :
         {"--remote-debugging-pipe", "--user-data-dir=/tmp/profile", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--headless", "--host-resolver-rules=MAP * 127.0.0.1"}) {
        EXPECT_THAT(args, ::testing::Contains(std::string(expected)));
    }
    // The search is for a part of each argument, so the port switch would be found with any value
    // behind it.
    for (const auto& arg : args)
        EXPECT_EQ(arg.find("--remote-debugging-port"), std::string::npos);
    // Chrome refuses to run as root with its sandbox, so root needs the switch exactly once; for
    // other users the sandbox must stay on.
    EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), ::geteuid() == 0 ? 1 : 0);
    options.headless = false;
    EXPECT_THAT(browser_arguments(options, "/tmp/profile"),
                ::testing::Not(::testing::Contains(std::string("--headless"))));
}

// Needs a display: CI provides one through Xvfb.
TEST_F(LifecycleTest, HeadedBrowserClicksAndDownloadsWithoutADialog) {
    if (!has_display()) GTEST_SKIP() << "no DISPLAY";
    LaunchOptions options = headless_options();
    options.headless = false;
    Browser browser = driver_.launch(options);
    Page page = browser.new_context().new_page();
    page.bring_to_front();
    page.go_to(server_.fixture("downloads.html"));
    const Download download =
        page.expect_download([&] { page.locator("#attachment").click(); }, 20000ms);
    EXPECT_EQ(download.suggested_filename(), "report.txt");
    // Waits for the end of the transfer: a dialog asking where to save would keep it from ending
    // well.
    EXPECT_EQ(download.failure(), "");
    page.go_to(server_.fixture("actions.html"));
    page.locator("#escape-target").click();
    page.press("Escape");
    // The list must hold the key press and nothing else, so a click or key that was reported twice
    // would show as well.
    EXPECT_EQ(page.evaluate("() => entries()"), Json::array({"key:Escape:Escape"}));
    // These are the sizes of the page area without the window's frame, so a headed window has to
    // be made larger than 1400 by 900 to give them.
    EXPECT_EQ(page.evaluate("() => [innerWidth, innerHeight]"), Json::array({1400, 900}));
    browser.close();
}

}  // namespace
}  // namespace kestrabel::testing
