/*
 * Tests the program's start from two sides: functions called directly in the test process, and the
 * installed program run as a child process and judged by its exit code and its log. The direct
 * cases steer the code through environment variables, files in a scratch folder or a forked
 * process that crashes on purpose. The child cases that need the program up and running poll its
 * log for a known line before they send a signal, so the wording of those log lines is part of
 * what the tests depend on.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "app/desktop.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "program.h"

namespace kestrabel {

// One frame of each thread the fault dump must name. Not inlined and outside any unnamed
// namespace, so that the program's symbol table names them in the dump.
[[gnu::noinline]] void kestrabel_test_first_waiting_thread(std::atomic<int>& ready) {
    // Counted from inside this function, so once the crashing side sees the number, this frame is
    // already on the thread's stack.
    ++ready;
    // A handled signal makes pause return. The loop keeps the thread in this function even if it
    // is interrupted while the stacks are collected.
    for (;;)
        ::pause();
}
[[gnu::noinline]] void kestrabel_test_second_waiting_thread(std::atomic<int>& ready) {
    ++ready;
    for (;;)
        ::pause();
}
[[gnu::noinline]] void kestrabel_test_crashing_thread(std::atomic<int>& ready) {
    // raise delivers the signal to the calling thread, so this thread is the faulting one and this
    // function is on its stack.
    std::raise(SIGSEGV);
    ready = -1;  // not reached; keeps the raise from becoming a jump that leaves no frame
}

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dump's part about the thread named `name`: from its heading to the next heading.
std::string stack_section(const std::string& dump, const std::string& name) {
    // The name is matched with its parentheses and colon, as in "(crasher):", so the same word
    // elsewhere in the dump is not taken for a heading. An absent heading gives an empty section,
    // in which the later search for a frame fails.
    const std::size_t heading = dump.find("(" + name + "):");
    if (heading == std::string::npos) return {};
    // The section starts at the parenthesis, after the words "Call stack of" in its own heading,
    // so this search finds the following heading. The last section has none after it and runs to
    // the end of the text.
    const std::size_t end = dump.find("Call stack of", heading);
    return dump.substr(heading, end == std::string::npos ? std::string::npos : end - heading);
}

// A fatal fault in one thread writes the stacks of all of them, each under its own heading,
// and the process still ends by the fault's signal.
TEST(FaultDump, NamesTheFramesOfEveryThread) {
    TempFolder temp{"fault"};
    const fs::path dump = temp.path / "startup.log";
    // The crash happens in a forked child, so the test program survives it and can read both the
    // dump and the way the child ended.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int log = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error goes to the file the parent reads afterwards. Leaving with 90 here, or
        // with 91 after a crash that did not happen, is a normal exit, which the parent's
        // WIFSIGNALED check rejects. The message there prints the raw wait status, so on Linux 90
        // shows as 23040, which is 90 times 256.
        if (log < 0 || ::dup2(log, 2) < 0) ::_exit(90);
        install_fault_dump();
        std::atomic<int> ready{0};
        // Linux limits a thread name to 15 characters, and the dump is searched for these exact
        // names, so a new name has to stay that short. It is set before the thread counts itself
        // ready, so the crash cannot come before the name.
        std::thread first([&ready] {
            ::pthread_setname_np(::pthread_self(), "first-waiter");
            kestrabel_test_first_waiting_thread(ready);
        });
        std::thread second([&ready] {
            ::pthread_setname_np(::pthread_self(), "second-waiter");
            kestrabel_test_second_waiting_thread(ready);
        });
        // Without this wait the crash could come before a thread has entered its waiting function,
        // and its frame would be missing from the dump.
        while (ready < 2)
            std::this_thread::sleep_for(1ms);
        ::pthread_setname_np(::pthread_self(), "crasher");
        kestrabel_test_crashing_thread(ready);
        ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string text = read_text_file(dump);
    // Each frame is looked for only in the section of its own thread, so a function listed under
    // the wrong heading fails the test.
    const struct {
        const char* thread;
        const char* frame;
    } threads[] = {{"crasher", "kestrabel_test_crashing_thread"},
                   {"first-waiter", "kestrabel_test_first_waiting_thread"},
                   {"second-waiter", "kestrabel_test_second_waiting_thread"}};
    for (const auto& thread : threads) {
        SCOPED_TRACE(thread.thread);
        const std::string section = stack_section(text, thread.thread);
        EXPECT_NE(section.find(thread.frame), std::string::npos) << text;
    }
    const std::size_t faulting = text.find("Call stack of the faulting thread ");
    ASSERT_NE(faulting, std::string::npos) << text;
    // The first parenthesis after the faulting thread's heading must be the one that opens
    // "(crasher):", which ties that heading to the thread that raised the signal.
    EXPECT_EQ(text.find("(", faulting), text.find("(crasher):")) << "the heading names it";
}

TEST_F(Startup, StateFolderFollowsLocalAppDataElseTheStateHome) {
    set_env("LOCALAPPDATA", path_text(dir / "local"));
    EXPECT_EQ(state_folder(), dir / "local" / "Quorvel" / "Kestrabel");
    unset_env("LOCALAPPDATA");
    set_env("HOME", path_text(dir / "home"));
    EXPECT_EQ(state_folder(), dir / "home" / ".local" / "state" / "Quorvel" / "Kestrabel");
    // HOME is still set here, so this also shows that XDG_STATE_HOME wins over it. LOCALAPPDATA
    // had to be unset first, as it comes before both.
    set_env("XDG_STATE_HOME", path_text(dir / "xdg"));
    EXPECT_EQ(state_folder(), dir / "xdg" / "Quorvel" / "Kestrabel");
}

TEST_F(Startup, BrowserPathsInOrderWithoutDuplicates) {
    const fs::path programs = dir / "Program Files";
    make_file(programs / "Google/Chrome/Application/chrome.exe");
    make_file(programs / "Microsoft/Edge/Application/msedge.exe");
    make_file(dir / "local" / "Google/Chrome/Application/chrome.exe");
    fs::create_directories(dir / "empty" / "Microsoft/Edge/Application/msedge.exe");  // a folder
    set_env("PROGRAMFILES", path_text(programs));
    set_env("PROGRAMFILES(X86)", path_text(programs));  // the same folder on some systems
    set_env("LOCALAPPDATA", path_text(dir / "local"));
    std::vector<fs::path> found = browser_paths();
    // Browsers installed on the test machine may follow in the list, so only its first three
    // entries are compared. The min keeps the range valid when fewer were found; the comparison
    // then fails without reading past the end.
    std::vector<fs::path> windows_style(found.begin(),
                                        found.begin() + std::min<size_t>(3, found.size()));
    EXPECT_EQ(windows_style,
              (std::vector<fs::path>{programs / "Google/Chrome/Application/chrome.exe",
                                     programs / "Microsoft/Edge/Application/msedge.exe",
                                     dir / "local" / "Google/Chrome/Application/chrome.exe"}));
    for (const auto& path : found)
        EXPECT_EQ(std::count(found.begin(), found.end(), path), 1);
    // The one candidate left under the test folder is the directory named msedge.exe. Paths
    // outside the test folder are ignored, since the machine may have real browsers.
    set_env("PROGRAMFILES", path_text(dir / "empty"));
    unset_env("PROGRAMFILES(X86)");
    unset_env("LOCALAPPDATA");
    for (const auto& path : browser_paths()) {
        EXPECT_FALSE(is_inside(path, dir)) << "a folder named like the browser is no browser";
    }
}

// An installation of two listed files, changed by each case before the check.
TEST_F(Startup, InstallationCheckNamesAMissingOrChangedFileAndIgnoresExtraOnes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> change;
        const char* error;  // nullptr: the check passes
    } cases[] = {
        {"intact", [](const fs::path&) {}, nullptr},
        {"extra file", [](const fs::path& root) { write_text_file(root / "bin/extra", "x"); },
         nullptr},
        {"changed file",
         [](const fs::path& root) { write_text_file(root / "bin/kestrabel", "patched"); },
         "bin/kestrabel has been changed."},
        {"missing file", [](const fs::path& root) { fs::remove(root / "share/doc/README.md"); },
         "share/doc/README.md is missing."},
        {"file turned folder",
         [](const fs::path& root) {
             // A folder at a listed path counts as a missing file, not as a changed one.
             fs::remove(root / "share/doc/README.md");
             fs::create_directories(root / "share/doc/README.md");
         },
         "share/doc/README.md is missing."},
        {"manifest missing", [](const fs::path& root) { fs::remove(root / INSTALLATION_MANIFEST); },
         "installation.sha256 is missing."},
        {"path leaving the installation",
         [](const fs::path& root) {
             // The digest has the full 64 hexadecimal digits of a SHA-256, so what is wrong with
             // the line is the path that climbs out of the root.
             write_text_file(root / INSTALLATION_MANIFEST, std::string(64, 'a') + "  ../outside\n");
         },
         "its list of files is unreadable."},
        {"empty manifest",
         [](const fs::path& root) { write_text_file(root / INSTALLATION_MANIFEST, "\n"); },
         "its list of files is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name is also its folder, so names must stay unique or one case would inherit
        // the files of another.
        const fs::path root = dir / c.name;
        make_file(root / "bin/kestrabel", "program");
        make_file(root / "share/doc/README.md", "read me");
        // One line ends in CRLF and the other in LF, so the intact case also shows that both
        // endings are accepted.
        make_file(root / INSTALLATION_MANIFEST, sha256_hex("program") + "  bin/kestrabel\r\n" +
                                                    sha256_hex("read me") +
                                                    "  share/doc/README.md\n");
        c.change(root);
        if (!c.error) {
            // The result is the number of files listed in the manifest. It stays 2 in the extra
            // file case, where bin/extra is on disk but not listed.
            EXPECT_EQ(verify_installation(root), 2u);
            continue;
        }
        try {
            verify_installation(root);
            ADD_FAILURE() << "the damage went unnoticed";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::StartsWith("The installation is damaged: "));
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.error));
            EXPECT_THAT(error.what(), ::testing::EndsWith(" Install Kestrabel again."));
        }
    }
}

TEST(StartFailure, TheBoxSaysWhatFailedAndWhereTheLogIs) {
    EXPECT_EQ(start_failure_text("Could not create the folder /x.", "/home/u/startup.log"),
              "Could not create the folder /x.\n\nStartup log: /home/u/startup.log");
}

TEST_F(Program, ANormalCloseExitsWithZeroAndTheLogGrows) {
    const fs::path program = install_program();
    const std::string ready =
        "Settings and startup log: " + path_text(dir / "local" / "Quorvel" / "Kestrabel");
    for (int run = 1; run <= 2; ++run) {
        // The log is kept between runs. Searching from its earlier size stops the second run from
        // matching the first run's line and being signalled before it is ready.
        const size_t before = log_text().size();
        pid_t child = start(program);
        bool started = false;
        // Up to 3000 looks 10 ms apart allow at least 30 seconds, while a quick start ends the
        // wait early.
        for (int i = 0; i < 3000 && !started; ++i) {
            started = log_text().find(ready, before) != std::string::npos;
            if (!started) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(started) << log_text();
        ::kill(child, SIGTERM);  // the session asks the window to close
        EXPECT_EQ(wait_exit(child), 0) << log_text();
    }
    const std::string text = log_text();
    EXPECT_NE(text.find("Kit 0.7.0-preview. Running from: " + path_text(dir / "bin")),
              std::string::npos);
    // The first and last positions of the heading differ only when it occurs at least twice, so a
    // log overwritten by the second run would fail here.
    EXPECT_NE(text.find("=== Kestrabel"), text.rfind("=== Kestrabel")) << "both runs are kept";
    // An installed program keeps its settings folder in the state folder.
    EXPECT_TRUE(fs::is_directory(dir / "local" / "Quorvel" / "Kestrabel" / ".tmp"));
}

TEST_F(Program, ACloseWhileTheMissingBrowserBoxIsOpenEndsTheProgram) {
    if (!can_hide_browsers()) GTEST_SKIP() << "hiding the installed browsers needs root";
    const fs::path program = install_program();
    const std::string ready =
        "Settings and startup log: " + path_text(dir / "local" / "Quorvel" / "Kestrabel");
    pid_t child = start(program, {}, {}, true);
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
        started = log_text().find(ready) != std::string::npos;
        if (!started) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started) << log_text();
    // The box opens right after those lines; nobody answers it.
    std::this_thread::sleep_for(1s);
    ::kill(child, SIGTERM);
    EXPECT_EQ(wait_exit(child), 0) << log_text();
    EXPECT_EQ(log_text().find("supported browser found"), std::string::npos)
        << "the browsers were not hidden";
}

TEST_F(Program, StartFailuresExitWithOne) {
    const fs::path program = install_program();
    EXPECT_EQ(wait_exit(start(program, {"--self-test"})), 1);
    EXPECT_NE(log_text().find("Start-up failed"), std::string::npos) << log_text();

    // A file where the state folder must go: no log can be opened, so no dialog either.
    fs::remove_all(dir / "local");
    // The first start left its folders here, hence the removal. With a plain file named Quorvel,
    // the folder Kestrabel cannot be created beneath it.
    make_file(dir / "local" / "Quorvel");
    EXPECT_EQ(wait_exit(start(program)), 1);
}

// A link planted at the start-up log's name must not carry the program's output into a file
// elsewhere; the start fails as it does when no log can be opened.
TEST_F(Program, AStartupLogThatIsALinkIsNotFollowed) {
    const fs::path program = install_program();
    const fs::path outside = dir / "outside.txt";
    write_text_file(outside, "precious");
    // The program has not run yet, so the test makes the log's folder itself in order to have the
    // link in place before the first start.
    fs::create_directories(log().parent_path());
    fs::create_symlink(outside, log());
    EXPECT_EQ(wait_exit(start(program, {"--self-test"})), 1);
    // Unchanged content rules out both truncating the link's target and appending to it.
    EXPECT_EQ(read_text_file(outside), "precious");
}

// The log and the settings beside it name the person's cloud files.
TEST_F(Program, TheStartupLogAndItsFolderAreTheUsersAloneWhateverTheUmask) {
    const fs::path program = install_program();
    // The child inherits this umask, and zero removes no permission bits, so the narrow modes
    // below must come from the program itself. The old value is restored before the assertions,
    // because a failed ASSERT returns at once and would leave the zero mask to later tests.
    const mode_t was = ::umask(0);
    const int code = wait_exit(start(program, {"--self-test"}));
    ::umask(was);
    EXPECT_EQ(code, 1);
    struct stat info {};
    ASSERT_EQ(::stat(log().c_str(), &info), 0) << log_text();
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's 0100600 becomes 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(log().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A log an earlier version left open to others is narrowed at the next start.
    ASSERT_EQ(::chmod(log().c_str(), 0644), 0);
    // The mode passed to open counts only when a file is created, so an existing log stays at 0644
    // unless the start changes it explicitly.
    EXPECT_EQ(wait_exit(start(program, {"--self-test"})), 1);
    ASSERT_EQ(::stat(log().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(Program, AChangedInstalledFileStopsTheStartAndNamesTheFile) {
    const fs::path program = install_program();
    make_file(dir / "share/doc/README.md", "read me");
    std::string manifest = read_text_file(dir / INSTALLATION_MANIFEST);
    // The new line is added to the existing manifest with the digest of the original text. The
    // file is rewritten afterwards, so its entry no longer matches.
    write_text_file(dir / INSTALLATION_MANIFEST,
                    manifest + sha256_hex("read me") + "  share/doc/README.md\n");
    write_text_file(dir / "share/doc/README.md", "read me, changed");
    pid_t child = start(program);
    const std::string expected =
        "The installation is damaged: " + path_text(dir / "share/doc/README.md") +
        " has been changed.";
    bool refused = false;
    for (int i = 0; i < 3000 && !refused; ++i) {
        refused = log_text().find(expected) != std::string::npos;
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);  // the error box waits for a person
    // Reaps the killed child. Its exit code says nothing here, as the test ended it by force.
    wait_exit(child);
    EXPECT_TRUE(refused) << log_text();
    EXPECT_EQ(log_text().find("Settings and startup log:"), std::string::npos)
        << "no window was built";
}

TEST_F(Program, SettingsFolderAndTemporaryFolderOnceInitialised) {
    // A test program carries no development marker, so it counts as installed.
    ASSERT_FALSE(fs::exists(program_folder() / DEVELOPMENT_MARKER));
    // Must come before the call below, which derives the folders from this variable.
    set_env("LOCALAPPDATA", path_text(dir / "local"));
    const SettingsFolders& folders = init_settings_folders();
    const fs::path expected_here = dir / "local" / "Quorvel" / "Kestrabel";
    EXPECT_EQ(folders.here, expected_here);
    EXPECT_EQ(folders.temp, expected_here / ".tmp");
    EXPECT_TRUE(fs::is_directory(folders.temp));
    // The call also changes this process's own environment: TEMP and TMP now both name the new
    // folder.
    EXPECT_EQ(env_text("TEMP"), path_text(folders.temp));
    EXPECT_EQ(env_text("TMP"), path_text(folders.temp));
}

}  // namespace
}  // namespace kestrabel
