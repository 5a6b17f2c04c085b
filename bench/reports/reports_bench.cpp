// Run by hand: reports_bench. Reports are written after every scan and every applied
// selection; for 100,000 items all four files should take at most about a second.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/uuid.h"
#include "reports/inventory_reports.h"
#include "selection/generated_inventory.h"
#include "selection/selection.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

void BM_WriteReports(benchmark::State& state) {
    static const Json data = bench::generated_inventory(100'000);
    Json options = defaults(data);
    options["months"] = 3;
    const bool with_options = state.range(0) != 0;
    const fs::path destination = fs::temp_directory_path() / ("kestrabel-bench-" + random_hex8());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            write_reports(destination, data, with_options ? options : Json(nullptr), true));
    }
    fs::remove_all(destination);
}
BENCHMARK(BM_WriteReports)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
