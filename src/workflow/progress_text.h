#pragma once
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "common/progress.h"

// What both front ends show of a long step: the time left at this run's pace, and one status
// line.

namespace kestrabel {

// Items of the recent pace that the time left is averaged over, and the fewest that make it
// worth showing.
inline constexpr std::size_t PACE_WINDOW = 20;
inline constexpr std::size_t PACE_MIN_ITEMS = 5;

// The pace of the phase in progress, from the time each item worked on took. Items passed
// over because they were saved before count for nothing: they take no time and would make the
// rest look quick. The time left is that pace times the work left, which a phase that knows
// it tells (see Progress::work_left), else every item not yet done.
class PaceEstimate {
public:
    // Takes one report; another phase starts afresh.
    void add(const Progress& progress, std::chrono::steady_clock::time_point now);
    // At the recent pace; none for a scan (its total is unknown) or before enough items.
    std::optional<long> seconds_left(const Progress& progress) const;

private:
    std::string phase_;
    int phase_number_ = -1;
    long worked_ = 0;
    std::chrono::steady_clock::time_point at_{};
    std::deque<std::chrono::steady_clock::duration> recent_;
};

// Every report handed on with its time left filled in.
ProgressFunction with_time_left(ProgressFunction sink);

// "about 40 min left", "about 2 h 5 min left", "less than a minute left".
std::string time_left_text(long seconds);

// "Phase 1 of 2 · 1,234 of 10,000 files · 2.1 GB saved · about 40 min left · a.png", or
// "Scanning · 12 folders done, 30 to go · 3,412 items · Clients/Northwind".
std::string status_line(const Progress& progress);

// The status line once the command has ended: how far its last step came and how it ended,
// without a time left or an item in hand. "Phase 1 of 2 · 7 of 10 files · 5.0 MB saved ·
// Paused", "Scan finished · 43 folders · 3,412 items".
std::string ended_line(const Progress& last, Ending ending);

}  // namespace kestrabel
