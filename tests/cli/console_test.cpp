// The command line's log: lines as they come, the status line below them on a terminal, and
// the failures of this run for the closing list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/console.h"

#include <unistd.h>

#include "common/atomic_file.h"

namespace kestrabel::cli {
namespace {

// One entry of a run: a log line, or a progress report when the line is empty.
struct Entry {
    std::string line;
    Progress progress;
};

std::string printed(bool terminal, const std::vector<Entry>& entries, int columns = 0) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        Console console(out, terminal, columns);
        for (const auto& entry : entries) {
            if (entry.line.empty())
                console.progress(entry.progress);
            else
                console.line(entry.line);
        }
        console.finish();
    }
    std::fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

Progress downloading(long done, const std::string& name) {
    Progress progress;
    progress.phase = "download";
    progress.phase_number = 1;
    progress.phase_count = 2;
    progress.done = done;
    progress.total = 2;
    progress.current = name;
    return progress;
}

const std::vector<Entry> RUN = {
    {"Phase 1 of 2 — downloading regular Creative Cloud files.", {}},
    {"[1/2] Downloading a.png", {}},
    {"", downloading(0, "a.png")},
    {"Saved: a.png", {}},
    {"", downloading(1, "a.png")},
    {"[2/2] Downloading b.png", {}},
    {"", downloading(1, "b.png")},
};

TEST(Console, ATerminalSeesTheStatusLineRedrawnBelowTheLog) {
    EXPECT_EQ(printed(true, RUN),
              "Phase 1 of 2 — downloading regular Creative Cloud files.\n"
              "[1/2] Downloading a.png\n"
              "Phase 1 of 2 · 0 of 2 files · a.png\r\033[KSaved: a.png\n"
              "Phase 1 of 2 · 0 of 2 files · a.png\r\033[K"
              "Phase 1 of 2 · 1 of 2 files · a.png\r\033[K[2/2] Downloading b.png\n"
              "Phase 1 of 2 · 1 of 2 files · a.png\r\033[K"
              "Phase 1 of 2 · 1 of 2 files · b.png\r\033[K");
}

TEST(Console, AFileOrPipeGetsTheLogLinesAlone) {
    EXPECT_EQ(printed(false, RUN),
              "Phase 1 of 2 — downloading regular Creative Cloud files.\n"
              "[1/2] Downloading a.png\nSaved: a.png\n[2/2] Downloading b.png\n");
}

// A line that wrapped would leave its first row behind at every redraw, and a control
// character from a cloud name would move the cursor.
TEST(Console, AStatusLineIsCutToTheTerminalAndCannotMoveItsCursor) {
    Progress scanning;
    scanning.phase = "scan";
    const std::string head = "Scanning · 0 folders done, 0 to go · 0 items · ";  // 47 columns
    const auto drawn = [&](const std::string& current, int columns) {
        scanning.current = current;
        return printed(true, {{"", scanning}}, columns);
    };
    EXPECT_EQ(drawn("Clients/Nörthwind", 200), head + "Clients/Nörthwind\r\033[K");
    // 39 characters for 40 columns, each "·" counted as one.
    EXPECT_EQ(drawn("Clients", 40), "Scanning · 0 folders done, 0 to go · 0 \r\033[K");
    // East Asian characters take two columns each: two of three fit in 51.
    EXPECT_EQ(drawn("\u6587\u6587\u6587", 52), head + "\u6587\u6587\r\033[K");
    EXPECT_EQ(drawn("a\tb\nc\033[2Jd\xC2\x9B"
                    "2J",
                    200),
              head +
                  "a\uFFFDb\uFFFDc\uFFFD[2Jd\uFFFD"
                  "2J\r\033[K");
}

// A cloud name can hold anything: on the terminal and in the kept log alike it can neither
// clear the screen, retitle the window, reorder what follows nor forge a line of its own.
TEST(Console, HostileNamesReachTheTerminalAndTheLogDisarmed) {
    const struct {
        std::string line;
        std::string shown;  // the rows printed, each followed by a line feed
    } cases[] = {
        {"Saved: Clients/N\xC3\xB6rthwind/Caf\xC3\xA9.png",
         "Saved: Clients/N\xC3\xB6rthwind/Caf\xC3\xA9.png"},
        {"Saved: a\033[2Jb.png", "Saved: a\uFFFD[2Jb.png"},
        {"Saved: \033]0;owned\007x.png", "Saved: \uFFFD]0;owned\uFFFDx.png"},
        {"Saved: a\xC2\x9B"
         "2Jb.png",
         "Saved: a\uFFFD"
         "2Jb.png"},
        {"Saved: invoice\xE2\x80\xAEgnp.exe", "Saved: invoice\uFFFDgnp.exe"},
        {"Saved: bad\xFF\xC3.png", "Saved: bad\uFFFD\uFFFD.png"},
        {"Saved: x.png\n12:00  FAILED \xE2\x80\x94 forged",
         "Saved: x.png\n  12:00  FAILED \xE2\x80\x94 forged"},
        {"FAILED \xE2\x80\x94 logged and moving on: \033[2Jy.png: refused",
         "FAILED \xE2\x80\x94 logged and moving on: \uFFFD[2Jy.png: refused"},
    };
    const std::filesystem::path log = std::filesystem::path(::testing::TempDir()) /
                                      ("console-log-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log);
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    std::vector<std::string> failures;
    {
        Console console(out, false);
        console.keep_log(log);
        for (const auto& c : cases)
            console.line(c.line);
        failures = console.failures();
    }
    std::fclose(out);
    const std::string printed_text(buffer, size);
    free(buffer);
    const std::string kept = read_text_file(log);
    std::filesystem::remove(log);

    std::string expected_output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        expected_output += c.shown + "\n";
        // The kept log stamps each line's first row; the rows are the printed ones.
        EXPECT_NE(kept.find("  " + c.shown + "\n"), std::string::npos) << kept;
    }
    EXPECT_EQ(printed_text, expected_output);
    EXPECT_EQ(kept.find('\033'), std::string::npos);
    EXPECT_EQ(kept.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(failures, std::vector<std::string>{"\uFFFD[2Jy.png: refused"});
}

TEST(Console, KeepsWhatFailedInThisRun) {
    std::FILE* out = std::tmpfile();
    Console console(out, false);
    for (const char* line :
         {"FAILED — logged and moving on: a.png: no header", "Saved: b.png",
          "FOLDER FAILED — logged and moving on: Brand kit: timed out",
          "FAILED — logged and moving on: Poster [png]: refused", "Not FAILED — logged"}) {
        console.line(line);
    }
    EXPECT_EQ(console.failures(),
              (std::vector<std::string>{"a.png: no header", "Brand kit: timed out",
                                        "Poster [png]: refused"}));
    std::fclose(out);
}

}  // namespace
}  // namespace kestrabel::cli
