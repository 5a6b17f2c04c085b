// Run by hand: selection_bench. The review window makes two plans per click over the whole
// inventory, so one create_selection on 100,000 items should stay within about 30 ms.
#include <benchmark/benchmark.h>

#include "selection/generated_inventory.h"
#include "selection/selection.h"

namespace kestrabel {
namespace {

const Json& inventory() {
    static const Json data = bench::generated_inventory(100'000);
    return data;
}

void BM_CreateSelectionThreeMonths(benchmark::State& state) {
    const Json& data = inventory();
    Json options = defaults(data);
    options["months"] = 3;
    const LocalTime now = local_from_fields(2024, 6, 12, 9, 30);
    Json summary;
    for (auto _ : state) {
        Json plan = create_selection(data, options, now);
        summary = plan["summary"];
    }
    state.counters["kept"] = summary["regular"].get<double>() + summary["express"].get<double>() +
                             summary["unsupported"].get<double>();
    state.counters["uncertain"] = summary["uncertain"].get<double>();
}
BENCHMARK(BM_CreateSelectionThreeMonths)->Unit(benchmark::kMillisecond);

void BM_CreateSelectionEverything(benchmark::State& state) {
    const Json& data = inventory();
    const Json options = defaults(data);
    for (auto _ : state) {
        Json plan = create_selection(data, options);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_CreateSelectionEverything)->Unit(benchmark::kMillisecond);

void BM_FileTypeAndDatesOnly(benchmark::State& state) {
    const Json& data = inventory();
    const LocalTime anchor = local_from_fields(2024, 6, 10, 14, 0);
    for (auto _ : state) {
        int dated = 0;
        for (const auto& item : data["files"]) {
            benchmark::DoNotOptimize(file_type(item));
            dated += date_interval(item, anchor).has_value();
        }
        benchmark::DoNotOptimize(dated);
    }
}
BENCHMARK(BM_FileTypeAndDatesOnly)->Unit(benchmark::kMillisecond);

// The floor under a plan that keeps everything: copying the items into a new document.
void BM_CopyAllItems(benchmark::State& state) {
    const Json& data = inventory();
    for (auto _ : state) {
        Json copy = data["files"];
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyAllItems)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
