#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json_io.h"

namespace kestrabel {

// How far a long step has come, for a front end to show beside the log. The log keeps its own
// lines; this record is what a progress bar and a status line are drawn from.
struct Progress {
    std::string phase;  // "scan", "download" or "export"
    // The phase's place in a backup ("Phase 1 of 2"); 0 outside one.
    int phase_number = 0;
    int phase_count = 0;
    // A scan: folders scanned, folders still to scan (the current one included), items found.
    long folders_done = 0;
    long folders_pending = 0;
    long items = 0;
    // Downloads and exports: items dealt with of the phase's total, bytes saved by this run.
    long done = 0;
    long total = 0;
    std::int64_t bytes = 0;
    std::string current;       // the folder's path in a scan, else the item's name
    std::int64_t started = 0;  // the phase's start, milliseconds since the epoch
    // Items still to work on, when the phase knows it better than total - done: most items of
    // a resumed, limited or incremental run are passed over in a moment. -1: not known.
    long work_left = -1;
    // False when the phase cannot tell its remaining work at all: no time left is told.
    bool timed = true;
    // From the pace of this run; none while it cannot be told yet.
    std::optional<long> seconds_left;
};

// How the command behind the reports ended: its work done, paused at the person's request, or
// stopped by an error.
enum class Ending { Finished, Paused, Failed };

// Receives progress; may be called from any thread.
using ProgressFunction = std::function<void(const Progress&)>;

Json progress_json(const Progress& progress);
// Members that are missing or of another type keep their defaults.
Progress progress_from_json(const Json& value);

// Milliseconds since the epoch now, for Progress::started.
std::int64_t epoch_milliseconds();

// The reports of a phase that works through a list: its total and start fixed at once, then
// moved on item by item. Reports nothing when the sink is empty; a sink that fails is ignored,
// since showing progress must never fail the work it shows.
class PhaseReports {
public:
    PhaseReports(std::string phase, std::size_t total, ProgressFunction sink);
    // The items this phase will work on, when known before it starts.
    void expect(std::size_t items);
    // The remaining work cannot be told: no time left is shown.
    void untimed();
    // After `done` items, working on `current` (empty: none).
    void at(std::size_t done, const std::string& current);
    // One item worked on, saved or failed; a saved file's size is counted in. The next report
    // carries both.
    void worked(const std::filesystem::path& saved = {});

private:
    Progress progress_;
    ProgressFunction sink_;
};

// Hands the report to the sink, if any; a sink that fails is ignored.
void report_progress(const ProgressFunction& sink, const Progress& progress);

}  // namespace kestrabel
