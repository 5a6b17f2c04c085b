/*
 * Turns progress reports into the lines a person reads and estimates the time left. with_time_left
 * wraps a sink: each report feeds a PaceEstimate, which times single items, and goes on with
 * seconds_left filled in. status_line then joins the parts that apply, and ended_line reuses it
 * for the closing line, without the details that no longer hold. The wrapper guards its estimate
 * with a mutex; the text functions keep no state.
 */
#include "workflow/progress_text.h"

#include <memory>
#include <mutex>
#include <numeric>

#include "common/number_text.h"

namespace kestrabel {

namespace {

// Counts up by one for each item worked on: the work left falling where the phase tells it,
// else the items done.
long worked_count(const Progress& progress) {
    // Negating makes falling work rise: 7 left, then 6, gives -7, then -6, a step of one. A
    // negative work_left means the phase does not tell it.
    return progress.work_left >= 0 ? -progress.work_left : progress.done;
}

}  // namespace

void PaceEstimate::add(const Progress& progress, std::chrono::steady_clock::time_point now) {
    const long worked = worked_count(progress);
    // Another phase has another pace, so old times are dropped; this report only sets the starting
    // point for the first measurement.
    if (progress.phase != phase_ || progress.phase_number != phase_number_) {
        phase_ = progress.phase;
        phase_number_ = progress.phase_number;
        recent_.clear();
        worked_ = worked;
        at_ = now;
        return;
    }
    // at_ stays untouched, so repeated reports within one item do not cut its measured time short.
    if (worked == worked_) return;
    // One item more is one item's time; a larger step passed items saved before.
    if (worked == worked_ + 1) {
        recent_.push_back(now - at_);
        // Only the latest items count, so the estimate follows a change of speed.
        if (recent_.size() > PACE_WINDOW) recent_.pop_front();
    }
    // Also done after a larger step: going from 10 to 15 records no time, but 15 to 16 is then
    // timed from here.
    worked_ = worked;
    at_ = now;
}

// Gives nothing while too few items have been timed, so no guess is shown from one or two samples
// alone unless PACE_MIN_ITEMS allows it.
std::optional<long> PaceEstimate::seconds_left(const Progress& progress) const {
    if (progress.phase == "scan" || !progress.timed || progress.total <= 0 ||
        recent_.size() < PACE_MIN_ITEMS) {
        return std::nullopt;
    }
    const auto sum = std::accumulate(recent_.begin(), recent_.end(),
                                     std::chrono::steady_clock::duration::zero());
    // Times of 2, 4 and 6 seconds average 4, so 10 remaining items give 40 seconds.
    const double each = std::chrono::duration<double>(sum).count() / double(recent_.size());
    // Clamped at zero in case more is reported done than the total.
    const long remaining =
        progress.work_left >= 0 ? progress.work_left : std::max(0L, progress.total - progress.done);
    // Adding 0.5 before the cut to a whole number rounds to the nearest second.
    return long(each * double(remaining) + 0.5);
}

ProgressFunction with_time_left(ProgressFunction sink) {
    struct Shared {
        std::mutex mutex;
        PaceEstimate pace;
    };
    // A ProgressFunction may be copied but a mutex may not, so copies of the wrapper share one
    // estimate through the pointer.
    auto shared = std::make_shared<Shared>();
    return [shared, sink = std::move(sink)](const Progress& progress) {
        Progress told = progress;
        {
            std::lock_guard lock(shared->mutex);
            shared->pace.add(progress, std::chrono::steady_clock::now());
            told.seconds_left = shared->pace.seconds_left(progress);
        }
        // Called after the lock is released, so a slow sink, or one that reports again, does not
        // block on it.
        if (sink) sink(told);
    };
}

std::string time_left_text(long seconds) {
    if (seconds < 60) return "less than a minute left";
    // Rounds up to whole minutes: 60 seconds give 1 and 61 give 2. From 3541 seconds on this
    // reaches 60, which reads "about 1 h"; 3700 seconds read "about 1 h 2 min".
    const long minutes = (seconds + 59) / 60;
    if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
    const long hours = minutes / 60, rest = minutes % 60;
    return "about " + std::to_string(hours) + " h" +
           (rest > 0 ? " " + std::to_string(rest) + " min" : std::string()) + " left";
}

namespace {

std::string counted(long count, const char* one, const char* many) {
    return with_thousands(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string status_line(const Progress& progress) {
    const char* const separator = " · ";
    std::string line;
    // Skipping empty parts keeps separators from doubling when, say, no current item is named.
    const auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!line.empty()) line += separator;
        line += part;
    };
    if (progress.phase == "scan") {
        add("Scanning");
        add(counted(progress.folders_done, "folder", "folders") + " done, " +
            with_thousands(progress.folders_pending) + " to go");
        add(counted(progress.items, "item", "items"));
        add(progress.current);
        return line;
    }
    // A phase number of 0 means the work is not divided into phases.
    if (progress.phase_number > 0) {
        add("Phase " + std::to_string(progress.phase_number) + " of " +
            std::to_string(progress.phase_count));
    }
    const bool projects = progress.phase == "export";
    add(with_thousands(progress.done) + " of " +
        counted(progress.total, projects ? "project" : "file", projects ? "projects" : "files"));
    if (progress.bytes > 0) add(size_text(progress.bytes) + " saved");
    if (progress.seconds_left) add(time_left_text(*progress.seconds_left));
    add(progress.current);
    return line;
}

std::string ended_line(const Progress& last, Ending ending) {
    const char* const separator = " · ";
    if (last.phase == "scan") {
        // A scan reports as it enters a folder: one that finished also did those still to go.
        if (ending == Ending::Finished) {
            // With 4 folders done and 1 to go this says 5 folders.
            return "Scan finished" + std::string(separator) +
                   counted(last.folders_done + last.folders_pending, "folder", "folders") +
                   separator + counted(last.items, "item", "items");
        }
        Progress counts = last;
        counts.current.clear();
        std::string line = status_line(counts);
        // Relies on status_line starting a scan with "Scanning"; a change of that word has to be
        // made here too.
        line.replace(0, std::string("Scanning").size(),
                     ending == Ending::Paused ? "Scan paused" : "Scan stopped");
        return ending == Ending::Paused ? line : line + separator + "see the log";
    }
    // The current item and the time left describe running work and would mislead in a closing
    // line.
    Progress counts = last;
    counts.current.clear();
    counts.seconds_left.reset();
    const char* outcome = ending == Ending::Finished ? "Finished"
                          : ending == Ending::Paused ? "Paused"
                                                     : "Stopped: see the log";
    return status_line(counts) + separator + outcome;
}

}  // namespace kestrabel
