// Run by hand: progress_bench (starts the simulated cloud and Chromium; draws offscreen). What
// the progress reports of a run cost it. The real files-page automation scans 20 folders of 50
// items and downloads 100 files from the simulated cloud once each, keeping every report it
// makes and timing the run. The benchmarks replay those reports through all that a report
// goes through in the program, and the end relates them to a 100,000-item scan (2,000 folders
// of 50 items) and a 1,000-file download phase, which make the reports and take the time of
// their sample per folder or per file. Goal: the reports cost under 1% of the run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window_parts.h"
#include "automation/simulated_files.h"
#include "common/number_text.h"
#include "workflow/progress_text.h"

namespace kestrabel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double GOAL = 0.01;
// The samples run in the browser, and the full runs they stand for.
constexpr int SAMPLE_FOLDERS = 20, ITEMS_PER_FOLDER = 50, SAMPLE_FILES = 100;
constexpr int FULL_FOLDERS = 2000, FULL_FILES = 1000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct RecordedRun {
    std::vector<Progress> reports;
    double seconds = 0;  // wall time
    double paced = 0;    // of which the fixed waits that keep the site's pace
};

template <typename Step>
RecordedRun record(bench::SimulatedFilesPage& page, Step step) {
    RecordedRun run;
    page.files->paced = {};
    page.files->progress = [&run](const Progress& progress) { run.reports.push_back(progress); };
    const auto started = Clock::now();
    step();
    run.seconds = seconds_since(started);
    run.paced = std::chrono::duration<double>(page.files->paced).count();
    page.files->progress = nullptr;
    return run;
}

const RecordedRun& scan_run() {
    static const RecordedRun run = [] {
        bench::SimulatedFilesPage page(bench::simulated_files(SAMPLE_FOLDERS, ITEMS_PER_FOLDER, 0));
        RecordedRun scan = record(page, [&] { page.files->scan(page.destination); });
        // A scan that missed items would be a shorter run than the one measured against.
        if (scan.reports.empty() || scan.reports.back().items != SAMPLE_FOLDERS * ITEMS_PER_FOLDER)
            throw std::runtime_error("The sample scan did not list all its items.");
        return scan;
    }();
    return run;
}

const RecordedRun& download_run() {
    static const RecordedRun run = [] {
        bench::SimulatedFilesPage page(bench::simulated_files(0, 0, SAMPLE_FILES));
        page.files->scan(page.destination);
        page.files->page.go_to(home_url());
        DownloadRequest request;
        request.destination = page.destination;
        DownloadTally tally;
        RecordedRun download = record(page, [&] { tally = page.files->download(request); });
        if (tally.saved != SAMPLE_FILES)
            throw std::runtime_error("The sample download saved only " +
                                     std::to_string(tally.saved) + " files.");
        return download;
    }();
    return run;
}

// A full run is its sample this many times over: per scanned folder (the top folder counts
// as one) or per downloaded file.
double scan_scale(const RecordedRun& sample) {
    return double(FULL_FOLDERS + 1) / double(sample.reports.back().folders_done);
}
double download_scale(const RecordedRun& sample) {
    return double(FULL_FILES) / double(sample.reports.back().done);
}

// Every report of a run the way the program passes it on: the worker adds the time left and
// posts the report on the event queue; the window's pump takes it and shows it.
// The pump's last read of each tick, which finds the queue empty, is left out: it is made
// every 100 ms whether a report came or not.
template <typename Show>
void replay(const std::vector<Progress>& reports, Show& show) {
    BlockingQueue<UiEvent> events;
    const ProgressFunction report = with_time_left(
        [&events](const Progress& progress) { events.put(ProgressEvent{progress}); });
    for (const Progress& progress : reports) {
        report(progress);
        show(std::get<ProgressEvent>(events.try_get().value()).progress);
    }
}

// The status line alone, which is also what the command line draws.
struct StatusLine {
    void operator()(const Progress& progress) {
        std::string line = status_line(progress);
        benchmark::DoNotOptimize(line.data());
    }
};

class PaintCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
    long count = 0;
};

// The window's progress row, shown. Each report is drawn before the next: at the pace of a
// run, the window's 100 ms pump seldom finds two reports waiting.
class ShownRow {
public:
    ShownRow() {
        Stack stack(new QVBoxLayout(&root_));
        row_ = add_progress_row(stack, 0, 0);
        root_.resize(900, 60);
        root_.show();
        QApplication::processEvents();
        row_.line->installEventFilter(&paints_);
    }
    void operator()(const Progress& progress) {
        show_progress(row_, progress);
        QApplication::processEvents();
    }
    long paints() const { return paints_.count; }

private:
    PaintCounter paints_;
    QWidget root_;
    ProgressRow row_;
};

struct Share {
    double reports = 0;
    double report_seconds = 0;
    double run_seconds = 0;
    double paced_seconds = 0;
};

// The last measurement of each benchmark, for the summary.
std::map<std::string, Share>& shares() {
    static std::map<std::string, Share> all;
    return all;
}

template <typename Show>
void measure(benchmark::State& state, const char* name, const RecordedRun& sample, double scale,
             Show& show) {
    const auto started = Clock::now();
    for (auto _ : state)
        replay(sample.reports, show);
    const double per_sample = seconds_since(started) / double(state.iterations());
    const double reports = double(sample.reports.size());
    state.counters["reports"] = reports;
    state.counters["us_per_report"] = per_sample / reports * 1e6;
    shares()[name] = {reports * scale, per_sample * scale, sample.seconds * scale,
                      sample.paced * scale};
}

void BM_ScanReportsStatusLine(benchmark::State& state) {
    StatusLine show;
    measure(state, "100,000-item scan, status line", scan_run(), scan_scale(scan_run()), show);
}
BENCHMARK(BM_ScanReportsStatusLine)->Unit(benchmark::kMicrosecond);

void BM_ScanReportsWindow(benchmark::State& state) {
    ShownRow show;
    measure(state, "100,000-item scan, window", scan_run(), scan_scale(scan_run()), show);
    state.counters["paints_per_report"] =
        double(show.paints()) / double(state.iterations() * scan_run().reports.size());
}
BENCHMARK(BM_ScanReportsWindow)->Unit(benchmark::kMicrosecond);

void BM_DownloadReportsStatusLine(benchmark::State& state) {
    StatusLine show;
    measure(state, "1,000-file download, status line", download_run(),
            download_scale(download_run()), show);
}
BENCHMARK(BM_DownloadReportsStatusLine)->Unit(benchmark::kMicrosecond);

void BM_DownloadReportsWindow(benchmark::State& state) {
    ShownRow show;
    measure(state, "1,000-file download, window", download_run(), download_scale(download_run()),
            show);
    state.counters["paints_per_report"] =
        double(show.paints()) / double(state.iterations() * download_run().reports.size());
}
BENCHMARK(BM_DownloadReportsWindow)->Unit(benchmark::kMicrosecond);

void print_shares() {
    if (shares().empty()) return;
    std::printf("\nShare of the run spent on progress reports (goal: under %.0f%%)\n", GOAL * 100);
    for (const auto& [name, share] : shares()) {
        const double of_run = share.report_seconds / share.run_seconds;
        const double of_waits = share.report_seconds / share.paced_seconds;
        std::printf(
            "  %s: %s reports x %.1f us = %.3f s of a %s s run (%.1f h): %.4f%%; of its fixed "
            "waits alone: %.4f%% - %s\n",
            name.c_str(), with_thousands(std::llround(share.reports)).c_str(),
            share.report_seconds / share.reports * 1e6, share.report_seconds,
            with_thousands(std::llround(share.run_seconds)).c_str(), share.run_seconds / 3600,
            of_run * 100, of_waits * 100, of_run < GOAL ? "meets the goal" : "MISSES THE GOAL");
    }
}

}  // namespace
}  // namespace kestrabel

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kestrabel::print_shares();
    return 0;
}
