// The browser process on Windows, with a stand-in that speaks on descriptors 3 and 4 as the
// browser does: the handle block, argument quoting, what is inherited, closing and killing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "driver/browser_process.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looked for beside this test program, so the working directory the tests are started from does
// not matter.
fs::path stand_in() {
    return program_folder() / "browser_stand_in.exe";
}

// receive takes a point in time, not a span, so each call starts a fresh 20 seconds. Tests that
// expect the end of the output look for the empty result and then ask at_end() as well.
std::optional<std::string> next(BrowserProcess& process) {
    return process.receive(std::chrono::steady_clock::now() + 20s);
}

// What the stand-in says first: its arguments as it received them.
std::vector<std::string> arguments_told(BrowserProcess& process) {
    // The count comes first: substr(10) skips the ten characters of "arguments ", so "arguments 8"
    // gives 8. Tests that do not care about the arguments call this all the same, to take these
    // messages off the pipe before the ones they wait for.
    const auto count = next(process);
    EXPECT_TRUE(count && count->starts_with("arguments ")) << count.value_or("(nothing)");
    std::vector<std::string> told;
    const int n = count ? std::stoi(count->substr(10)) : 0;
    // A message that does not come is kept as "(missing)", so the list still has N entries and a
    // failed comparison shows which one was lost.
    for (int i = 0; i < n; ++i)
        told.push_back(next(process).value_or("(missing)"));
    return told;
}

TEST(WindowsBrowserProcess, ArgumentsArriveWholeAndMessagesGoBothWays) {
    const std::vector<std::string> arguments{"--user-data-dir=C:\\Profile Folder\\Kestrabel",
                                             "with space",
                                             "quote\"inside",
                                             "back\\slash\\",
                                             "ends in two\\\\",
                                             "\"",
                                             "日本語 ü",
                                             "--remote-debugging-pipe"};
    BrowserProcess process({stand_in(), arguments});
    EXPECT_EQ(arguments_told(process), arguments);

    const std::string big(200000, 'x');  // more than one pipe buffer
    for (const std::string& message : {std::string("{\"id\":1}"), big, std::string()}) {
        process.send(message);
        EXPECT_EQ(next(process), message);
    }
    EXPECT_TRUE(process.running());
    process.close_input();  // as the browser does, the stand-in ends with its input
    EXPECT_EQ(process.receive(std::chrono::steady_clock::now() + 20s), std::nullopt);
    EXPECT_TRUE(process.at_end());
    EXPECT_TRUE(process.wait_exit(20s));
    EXPECT_FALSE(process.running());
    EXPECT_THROW(process.send("late"), std::runtime_error);
}

TEST(WindowsBrowserProcess, OnlyTheTwoPipeEndsAreInherited) {
    TempFolder folder("windows-inherit");
    // The folder's random part makes this name unique. A handle value is only a number and may
    // stand for something else in the child, so holds_file also compares the name of the open
    // file.
    const std::string name = "held-" + path_text(folder.path.filename()) + ".txt";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE held = CreateFileW((folder.path / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // An inherited handle has the same value in the child, so the number can be passed as text, in
    // decimal as holds_file parses it.
    const std::string probe =
        "--handle=" + std::to_string(reinterpret_cast<uintptr_t>(held)) + ":" + name;

    // The check itself sees a handle that is inherited: a plain start that inherits them all,
    // told through the exit code since the stand-in has no pipe then.
    std::wstring command = L"\"" + stand_in().wstring() + L"\" " + path_from_text(probe).wstring() +
                           L" --exit=0 --handle-exit";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line it is given, hence the string's own buffer
    // and not a constant.
    ASSERT_TRUE(CreateProcessW(stand_in().c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &info));
    WaitForSingleObject(info.hProcess, 20000);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    EXPECT_EQ(code, 10u) << "the stand-in could not see an inherited handle";

    // The file is still open and inheritable here, so only the way BrowserProcess starts its child
    // can keep the handle out of it. Closing it any earlier would let the test pass without
    // showing anything.
    BrowserProcess process({stand_in(), {probe}});
    arguments_told(process);
    EXPECT_EQ(next(process), "not inherited");
    CloseHandle(held);
}

TEST(WindowsBrowserProcess, AProcessThatIgnoresItsInputIsKilledAndReaped) {
    BrowserProcess process({stand_in(), {"--ignore-input"}});
    arguments_told(process);
    process.close_input();
    EXPECT_FALSE(process.wait_exit(300ms));
    const long pid = process.pid();
    ASSERT_TRUE(running_process(pid));
    EXPECT_TRUE(still_running(*running_process(pid)));
    process.kill();
    // Asked with no wait in between: kill() has to come back only when the process is gone.
    EXPECT_FALSE(process.running());
    EXPECT_EQ(process.receive(std::chrono::steady_clock::now() + 20s), std::nullopt);
    EXPECT_TRUE(process.at_end());
}

TEST(WindowsBrowserProcess, KilledFromAnotherThreadTheHolderSeesTheEnd) {
    BrowserProcess process({stand_in(), {"--ignore-input"}});
    arguments_told(process);
    // The thread holds its own copy of what reference() returned and does not touch the process
    // object, which stays with the test's thread.
    std::thread killer([reference = process.reference()] { kill_browser_process(*reference); });
    killer.join();
    EXPECT_EQ(process.receive(std::chrono::steady_clock::now() + 20s), std::nullopt);
    EXPECT_TRUE(process.at_end());
    EXPECT_TRUE(process.wait_exit(20s));
}

TEST(WindowsBrowserProcess, DestroyingARunningProcessEndsIt) {
    long pid = 0;
    std::optional<HelperProcess> seen;
    {
        BrowserProcess process({stand_in(), {"--ignore-input"}});
        arguments_told(process);
        pid = process.pid();
        // Taken while the process runs and kept outside the block: Windows may give a pid to
        // another process later, so the number alone would not do after the destructor.
        seen = running_process(pid);
        ASSERT_TRUE(seen);
    }
    EXPECT_FALSE(still_running(*seen));
}

TEST(WindowsBrowserProcess, AnExitAtOnceAndAMissingProgramAreTold) {
    BrowserProcess quick({stand_in(), {"--exit=3"}});
    arguments_told(quick);
    EXPECT_EQ(quick.receive(std::chrono::steady_clock::now() + 20s), std::nullopt);
    EXPECT_TRUE(quick.at_end());
    EXPECT_TRUE(quick.wait_exit(20s));

    try {
        BrowserProcess missing({program_folder() / "no such browser.exe", {}});
        FAIL() << "a missing program started";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Could not start"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("no such browser.exe"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrabel
