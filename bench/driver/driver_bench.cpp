// Launch to first command, and the round trip of a small evaluation, on Debian's Chromium
// (or the program named by KESTRABEL_BROWSER), headless.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/paths.h"
#include "driver/browser.h"

namespace kestrabel {
namespace {

LaunchOptions options() {
    LaunchOptions launch;
    launch.executable = path_from_text(env_text("KESTRABEL_BROWSER").value_or("/usr/bin/chromium"));
    launch.headless = true;
    return launch;
}

// From starting the process until the browser answered and follows its targets.
void BM_LaunchToFirstReply(benchmark::State& state) {
    Driver driver;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        Browser browser = driver.launch(options());
        const auto answered = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(answered - started).count());
        state.PauseTiming();
        browser.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchToFirstReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// From starting the process to the answer of the first command on a new page.
void BM_LaunchToFirstCommand(benchmark::State& state) {
    Driver driver;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        Browser browser = driver.launch(options());
        Page page = browser.new_context().new_page();
        benchmark::DoNotOptimize(page.evaluate("() => 1"));
        const auto answered = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(answered - started).count());
        state.PauseTiming();
        browser.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchToFirstCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Times 1,000 calls one by one and reports the median, in milliseconds, as the iteration time.
template <typename Call>
void record_median(benchmark::State& state, Call call) {
    std::vector<double> trips;
    trips.reserve(1000);
    for (int n = 0; n < 1000; ++n) {
        const auto started = std::chrono::steady_clock::now();
        call(n);
        trips.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
    }
    std::nth_element(trips.begin(), trips.begin() + 500, trips.end());
    state.counters["median_ms"] = trips[500];
    state.SetIterationTime(trips[500] / 1000.0);
}

// Median of 1,000 round trips of a small evaluation (goal: at most 1 ms).
void BM_EvaluateRoundTripMedian(benchmark::State& state) {
    Driver driver;
    Browser browser = driver.launch(options());
    Page page = browser.new_context().new_page();
    page.set_content("<p id='x'>hello</p>");
    for (auto _ : state) {
        record_median(state, [&](int call) {
            benchmark::DoNotOptimize(page.evaluate("(n) => n + 1", call));
        });
    }
    browser.close();
}
BENCHMARK(BM_EvaluateRoundTripMedian)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The same through a locator: one lookup in the page per call.
void BM_LocatorEvaluateRoundTripMedian(benchmark::State& state) {
    Driver driver;
    Browser browser = driver.launch(options());
    Page page = browser.new_context().new_page();
    page.set_content("<p id='x'>hello</p>");
    const Locator paragraph = page.locator("#x");
    for (auto _ : state) {
        record_median(state,
                      [&](int) { benchmark::DoNotOptimize(paragraph.evaluate("(e) => e.id")); });
    }
    browser.close();
}
BENCHMARK(BM_LocatorEvaluateRoundTripMedian)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
