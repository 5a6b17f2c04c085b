// Run by hand: reports_bench. Reports are written after every scan and every applied
// selection. For 100,000 items in 2,000 folders, writing the four files from the review
// window's index should take at most five times a plain write of the same bytes, and both
// grow linearly with the inventory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "common/atomic_file.h"
#include "common/uuid.h"
#include "reports/inventory_reports.h"
#include "selection/generated_inventory.h"
#include "selection/selection.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

constexpr int FOLDERS = 2'000;
const char* const REPORT_FILES[] = {"inventory.csv", "folders.csv", "summary.json", "summary.html"};

const Json& inventory(int count) {
    return bench::cached_inventory(count, FOLDERS);
}

fs::path fresh_destination() {
    return fs::temp_directory_path() / ("kestrabel-bench-" + random_hex8());
}

Json three_months(const Json& data) {
    Json options = defaults(data);
    options["months"] = 3;
    return options;
}

// After Apply selection: the window's index, three months evaluated.
void BM_WriteReportsFromIndex(benchmark::State& state) {
    const Json& data = inventory(static_cast<int>(state.range(0)));
    const SelectionIndex index(data);
    const Json options = three_months(data);
    index.intervals(local_from_fields(2024, 6, 10, 14, 0));  // the window read the dates already
    const fs::path destination = fresh_destination();
    for (auto _ : state)
        benchmark::DoNotOptimize(write_reports(destination, index, options, true));
    fs::remove_all(destination);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteReportsFromIndex)->Apply(bench::inventory_sizes);

// After a scan or from the command line: the index is made inside.
void BM_WriteReports(benchmark::State& state) {
    const Json& data = inventory(static_cast<int>(state.range(0)));
    const bool with_options = state.range(1) != 0;
    const Json options = with_options ? three_months(data) : Json(nullptr);
    const fs::path destination = fresh_destination();
    for (auto _ : state)
        benchmark::DoNotOptimize(write_reports(destination, data, options, true));
    fs::remove_all(destination);
}
BENCHMARK(BM_WriteReports)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->ArgNames({"items", "options"})
    ->Unit(benchmark::kMillisecond);

// The floor: the same four files' bytes written plainly.
void BM_PlainWriteOfTheSameBytes(benchmark::State& state) {
    const Json& data = inventory(static_cast<int>(state.range(0)));
    const fs::path destination = fresh_destination();
    const fs::path folder = write_reports(destination, data, three_months(data), true);
    std::map<std::string, std::string> texts;
    size_t bytes = 0;
    for (const char* name : REPORT_FILES) {
        texts[name] = read_text_file(folder / name);
        bytes += texts[name].size();
    }
    for (auto _ : state) {
        for (const auto& [name, text] : texts)
            write_text_file(folder / name, text);
    }
    fs::remove_all(destination);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlainWriteOfTheSameBytes)->Apply(bench::inventory_sizes);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
