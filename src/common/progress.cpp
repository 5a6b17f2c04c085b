/*
 * Carries progress from a working phase to a front end, either directly through a sink or as JSON.
 * PhaseReports holds one Progress record that its methods update, and only at() sends it, through
 * report_progress. progress_json and progress_from_json must agree on member names, since a name
 * known to one side alone is silently dropped.
 */
#include "common/progress.h"

#include <chrono>

namespace kestrabel {
namespace {

// Leaves into at its default when the member is absent, null, text or a fraction: 3.0 is not an
// integer here, 3 is.
template <typename Number>
void read_number(const Json& value, const char* key, Number& into) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_number_integer()) into = found->get<Number>();
}

}  // namespace

Json progress_json(const Progress& progress) {
    Json value = {{"phase", progress.phase},
                  {"phase_number", progress.phase_number},
                  {"phase_count", progress.phase_count},
                  {"folders_done", progress.folders_done},
                  {"folders_pending", progress.folders_pending},
                  {"items", progress.items},
                  {"done", progress.done},
                  {"total", progress.total},
                  {"bytes", progress.bytes},
                  {"current", progress.current},
                  {"started", progress.started},
                  {"work_left", progress.work_left},
                  {"timed", progress.timed}};
    // Both branches are Json so that the conditional has one type. The null is read back as no
    // value, because progress_from_json accepts only an integer here.
    value["seconds_left"] = progress.seconds_left ? Json(*progress.seconds_left) : Json(nullptr);
    return value;
}

Progress progress_from_json(const Json& value) {
    Progress progress;
    // Anything but an object gives a record of defaults instead of an error.
    if (!value.is_object()) return progress;
    if (value.contains("phase") && value["phase"].is_string())
        progress.phase = value["phase"].get<std::string>();
    if (value.contains("current") && value["current"].is_string())
        progress.current = value["current"].get<std::string>();
    read_number(value, "phase_number", progress.phase_number);
    read_number(value, "phase_count", progress.phase_count);
    read_number(value, "folders_done", progress.folders_done);
    read_number(value, "folders_pending", progress.folders_pending);
    read_number(value, "items", progress.items);
    read_number(value, "done", progress.done);
    read_number(value, "total", progress.total);
    read_number(value, "bytes", progress.bytes);
    read_number(value, "started", progress.started);
    read_number(value, "work_left", progress.work_left);
    if (value.contains("timed") && value["timed"].is_boolean())
        progress.timed = value["timed"].get<bool>();
    const auto left = value.find("seconds_left");
    if (left != value.end() && left->is_number_integer()) progress.seconds_left = left->get<long>();
    return progress;
}

// Sets the start time here, so construct it when the phase begins. The phase number and count stay
// 0, as this class has no call that sets them.
PhaseReports::PhaseReports(std::string phase, std::size_t total, ProgressFunction sink)
    : sink_(std::move(sink)) {
    progress_.phase = std::move(phase);
    progress_.total = long(total);
    progress_.started = epoch_milliseconds();
}

// Replaces the -1 that stands for "not known", after which worked() counts down from it.
void PhaseReports::expect(std::size_t items) {
    progress_.work_left = long(items);
}

void PhaseReports::untimed() {
    progress_.timed = false;
}

// done is an absolute position, not a step, so repeating a call does not count an item twice.
void PhaseReports::at(std::size_t done, const std::string& current) {
    progress_.done = long(done);
    progress_.current = current;
    report_progress(sink_, progress_);
}

// Changes the record without sending it. Call it once per item, before the at() that should show
// the result.
void PhaseReports::worked(const std::filesystem::path& saved) {
    // Stops at 0 and leaves -1 alone: after expect(2), three calls give 1, 0, 0.
    if (progress_.work_left > 0) --progress_.work_left;
    // An empty path means no file was saved; the item still counted as worked on above.
    if (saved.empty()) return;
    std::error_code unknown;  // a size that cannot be read is left out of the total
    const auto size = std::filesystem::file_size(saved, unknown);
    if (!unknown) progress_.bytes += std::int64_t(size);
}

void report_progress(const ProgressFunction& sink, const Progress& progress) {
    // Calling an empty std::function would throw.
    if (!sink) return;
    try {
        sink(progress);
    } catch (const std::exception&) {
        // A front end that cannot take a report misses one line of progress, nothing more.
    }
}

std::int64_t epoch_milliseconds() {
    using namespace std::chrono;
    // Uses the system clock because the value is a calendar time that another process can compare
    // with its own; a steady clock has no such epoch.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kestrabel
