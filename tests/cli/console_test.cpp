// The command line's log: lines as they come, the status line below them on a terminal, and
// the failures of this run for the closing list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/console.h"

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
    EXPECT_EQ(drawn("a\tb\nc\033[2Jd", 200), head + "a?b?c?[2Jd\r\033[K");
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
