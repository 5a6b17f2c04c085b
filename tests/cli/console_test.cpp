// The command line's log: lines as they come, a progress line per phase on a terminal, and
// the failures of this run for the closing list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/console.h"

namespace kestrabel::cli {
namespace {

TEST(Console, ProgressComesFromTheCountedLinesOfAPhase) {
    struct Case {
        std::string phase;
        std::string line;
        std::string progress;  // empty: none
    };
    const Case cases[] = {
        {"Phase 1 of 2", "[3/10] Downloading a.png", "Phase 1 of 2: 3 / 10 — Downloading a.png"},
        {"Phase 2 of 2", "[1/2] Poster", "Phase 2 of 2: 1 / 2 — Poster"},
        {"", "[3/10] Downloading a.png", ""},
        {"Phase 1 of 2", "Saved: a.png", ""},
        {"Phase 1 of 2", "[x/10] Downloading", ""},
        {"Phase 1 of 2", "[3] Downloading", ""},
        {"Phase 1 of 2", "[3/10]Downloading", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(progress_of(c.phase, c.line).value_or(""), c.progress);
    }
}

std::string printed(bool terminal, const std::vector<std::string>& lines) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        Console console(out, terminal);
        for (const auto& line : lines)
            console.line(line);
        console.finish();
    }
    std::fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

const std::vector<std::string> RUN = {"Phase 1 of 2 — downloading regular Creative Cloud files.",
                                      "[1/2] Downloading a.png", "Saved: a.png",
                                      "[2/2] Downloading b.png"};

TEST(Console, ATerminalSeesTheProgressLineRedrawnBelowTheLog) {
    EXPECT_EQ(printed(true, RUN),
              "Phase 1 of 2 — downloading regular Creative Cloud files.\n"
              "[1/2] Downloading a.png\n"
              "Phase 1 of 2: 1 / 2 — Downloading a.png\r\033[KSaved: a.png\n"
              "Phase 1 of 2: 1 / 2 — Downloading a.png\r\033[K[2/2] Downloading b.png\n"
              "Phase 1 of 2: 2 / 2 — Downloading b.png\r\033[K");
}

TEST(Console, AFileOrPipeGetsTheLogLinesAlone) {
    EXPECT_EQ(printed(false, RUN),
              "Phase 1 of 2 — downloading regular Creative Cloud files.\n"
              "[1/2] Downloading a.png\nSaved: a.png\n[2/2] Downloading b.png\n");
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
