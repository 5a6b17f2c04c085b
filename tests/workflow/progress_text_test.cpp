// The time left of a long phase and the status line both front ends show.
#include <gtest/gtest.h>

#include <vector>

#include "workflow/progress_text.h"

namespace kestrabel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Progress downloads(long done, long total) {
    Progress progress;
    progress.phase = "download";
    progress.done = done;
    progress.total = total;
    return progress;
}

TEST(PaceEstimate, TimeLeftComesFromTheRecentPaceOfItemsActuallyWorked) {
    PaceEstimate pace;
    const Clock::time_point start{};
    pace.add(downloads(0, 100), start);
    // Four items at 2 s each are not yet enough to tell.
    for (long done = 1; done < long(PACE_MIN_ITEMS); ++done)
        pace.add(downloads(done, 100), start + done * 2s);
    EXPECT_FALSE(pace.seconds_left(downloads(PACE_MIN_ITEMS - 1, 100)));
    pace.add(downloads(5, 100), start + 10s);
    EXPECT_EQ(pace.seconds_left(downloads(5, 100)), 95 * 2);

    // Fifty files saved before are passed in a moment: they change the count, not the pace.
    pace.add(downloads(55, 100), start + 10500ms);
    pace.add(downloads(56, 100), start + 12500ms);
    EXPECT_EQ(pace.seconds_left(downloads(56, 100)), 44 * 2);

    // The pace moves with the recent items: after a window of 10 s items, 2 s ones are gone.
    Clock::time_point at = start + 12500ms;
    for (long done = 57; done < 57 + long(PACE_WINDOW); ++done) {
        at += 10s;
        pace.add(downloads(done, 100), at);
    }
    const long done = 56 + long(PACE_WINDOW);
    EXPECT_EQ(pace.seconds_left(downloads(done, 100)), (100 - done) * 10);
    // A report of the same count (the next item's start) changes nothing.
    pace.add(downloads(done, 100), at + 3s);
    EXPECT_EQ(pace.seconds_left(downloads(done, 100)), (100 - done) * 10);
}

// A phase that tells its work left (a resumed, limited or incremental run) is timed by that,
// not by every item after the current one.
TEST(PaceEstimate, TheWorkLeftAPhaseTellsIsWhatIsTimed) {
    PaceEstimate pace;
    const Clock::time_point start{};
    const auto at = [](long done, long work_left) {
        Progress progress = downloads(done, 1000);
        progress.work_left = work_left;
        return progress;
    };
    pace.add(at(0, 8), start);
    // Each file is reported as it starts (the count of done unchanged) and as it ends.
    long done = 0;
    for (long left = 7; left >= 2; --left) {
        done += 100;  // files saved before are passed over between two attempts
        pace.add(at(done, left + 1), start + (8 - left) * 3s - 1s);
        pace.add(at(done + 1, left), start + (8 - left) * 3s);
    }
    EXPECT_EQ(pace.seconds_left(at(done + 1, 2)), 2 * 3);

    Progress untimed = at(done + 1, 2);
    untimed.timed = false;
    EXPECT_FALSE(pace.seconds_left(untimed));
}

TEST(PaceEstimate, AScanOrANewPhaseHasNoTimeLeftYet) {
    PaceEstimate pace;
    const Clock::time_point start{};
    Progress scan;
    scan.phase = "scan";
    for (long folders = 0; folders < 20; ++folders) {
        scan.folders_done = folders;
        scan.done = folders;  // not read for a scan, and never a reason to guess
        pace.add(scan, start + folders * 1s);
    }
    EXPECT_FALSE(pace.seconds_left(scan));

    for (long done = 0; done <= 10; ++done)
        pace.add(downloads(done, 20), start + done * 1s);
    EXPECT_TRUE(pace.seconds_left(downloads(10, 20)));
    Progress exports = downloads(0, 20);
    exports.phase = "export";
    pace.add(exports, start + 11s);
    EXPECT_FALSE(pace.seconds_left(exports));
}

TEST(ProgressText, StatusLinesAndTimeLeft) {
    Progress scan;
    scan.phase = "scan";
    scan.folders_done = 12;
    scan.folders_pending = 30;
    scan.items = 3412;
    scan.current = "Clients/Northwind";
    Progress first = scan;
    first.folders_done = 1;
    first.folders_pending = 0;
    first.items = 1;
    first.current = "";
    Progress download = downloads(1234, 10000);
    download.phase_number = 1;
    download.phase_count = 2;
    download.bytes = std::int64_t(2.1 * 1024 * 1024 * 1024);
    download.seconds_left = 2400;
    Progress single = downloads(3, 7);  // the single-phase window: no phase, nothing saved yet
    Progress exports = downloads(3, 40);
    exports.phase = "export";
    exports.phase_number = 2;
    exports.phase_count = 2;
    exports.current = "Spring flyer";
    const std::pair<Progress, std::string> lines[] = {
        {scan, "Scanning · 12 folders done, 30 to go · 3,412 items · Clients/Northwind"},
        {first, "Scanning · 1 folder done, 0 to go · 1 item"},
        {download, "Phase 1 of 2 · 1,234 of 10,000 files · 2.1 GB saved · about 40 min left"},
        {single, "3 of 7 files"},
        {exports, "Phase 2 of 2 · 3 of 40 projects · Spring flyer"},
    };
    for (const auto& [progress, line] : lines)
        EXPECT_EQ(status_line(progress), line);

    const std::pair<long, std::string> left[] = {
        {0, "less than a minute left"},
        {59, "less than a minute left"},
        {60, "about 1 min left"},
        {61, "about 2 min left"},
        {3599, "about 1 h left"},
        {3600, "about 1 h left"},
        {3600 + 5 * 60, "about 1 h 5 min left"},
        {26 * 3600, "about 26 h left"},
    };
    for (const auto& [seconds, text] : left)
        EXPECT_EQ(time_left_text(seconds), text) << seconds;
}

// Once the command has ended, the line says how far its last step came and how it ended: never
// "Scanning" or a time left for work that no longer runs.
TEST(EndedLine, SaysHowTheLastStepEnded) {
    Progress scan;
    scan.phase = "scan";
    scan.folders_done = 12;
    scan.folders_pending = 30;
    scan.items = 3412;
    scan.current = "Clients/Northwind";
    Progress files = downloads(7, 10);
    files.phase_number = 1;
    files.phase_count = 2;
    files.bytes = 5 * 1024 * 1024;
    files.seconds_left = 180;
    files.current = "a.png";
    Progress projects;
    projects.phase = "export";
    projects.phase_number = 2;
    projects.phase_count = 2;
    projects.done = 3;
    projects.total = 3;
    projects.seconds_left = 20;
    const struct {
        const Progress& last;
        Ending ending;
        const char* line;
    } cases[] = {
        {scan, Ending::Finished, "Scan finished · 42 folders · 3,412 items"},
        {scan, Ending::Paused, "Scan paused · 12 folders done, 30 to go · 3,412 items"},
        {scan, Ending::Failed,
         "Scan stopped · 12 folders done, 30 to go · 3,412 items · see the log"},
        {files, Ending::Finished, "Phase 1 of 2 · 7 of 10 files · 5.0 MB saved · Finished"},
        {files, Ending::Paused, "Phase 1 of 2 · 7 of 10 files · 5.0 MB saved · Paused"},
        {files, Ending::Failed,
         "Phase 1 of 2 · 7 of 10 files · 5.0 MB saved · Stopped: see the log"},
        {projects, Ending::Finished, "Phase 2 of 2 · 3 of 3 projects · Finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ended_line(c.last, c.ending), c.line);
    }
}

}  // namespace
}  // namespace kestrabel
