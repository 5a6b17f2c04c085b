// Run by hand: selection_bench. The review window indexes an inventory once and then filters
// it twice per click: on 100,000 items the index (with every date read) should take at most
// 100 ms and each filtering at most 5 ms, both growing linearly with the inventory. Making
// the plan itself copies the kept items and is done only when a selection is applied.
#include <benchmark/benchmark.h>

#include "selection/generated_inventory.h"
#include "selection/selection.h"

namespace kestrabel {
namespace {

const Json& inventory(int count) {
    return bench::cached_inventory(count);
}

const LocalTime NOW = local_from_fields(2024, 6, 12, 9, 30);

Json three_months(const SelectionIndex& index) {
    Json options = defaults(index);
    options["months"] = 3;
    return options;
}

// The one-off pass: categories, folders, ids and every item's date interval.
void BM_IndexWithDates(benchmark::State& state) {
    const Json& data = inventory(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const SelectionIndex index(data);
        benchmark::DoNotOptimize(index.intervals(local_from_fields(2024, 6, 10, 14, 0)));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IndexWithDates)->Apply(bench::inventory_sizes);

// One filtering of a click: three months, so every date is compared with the cutoff.
void BM_SelectItemsThreeMonths(benchmark::State& state) {
    const SelectionIndex index(inventory(static_cast<int>(state.range(0))));
    const Json options = three_months(index);
    SelectionResult result;
    for (auto _ : state) {
        result = select_items(index, options, NOW);
        benchmark::DoNotOptimize(result);
    }
    state.counters["kept"] = static_cast<double>(result.kept.size());
    state.counters["uncertain"] = result.uncertain;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SelectItemsThreeMonths)->Apply(bench::inventory_sizes);

void BM_SelectItemsEverything(benchmark::State& state) {
    const SelectionIndex index(inventory(static_cast<int>(state.range(0))));
    const Json options = defaults(index);
    for (auto _ : state) {
        SelectionResult result = select_items(index, options, NOW);
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SelectItemsEverything)->Apply(bench::inventory_sizes);

// Applying a selection: the plan with copies of the kept items, from an index made before.
void BM_CreateSelectionFromIndexThreeMonths(benchmark::State& state) {
    const SelectionIndex index(inventory(static_cast<int>(state.range(0))));
    const Json options = three_months(index);
    for (auto _ : state) {
        Json plan = create_selection(index, options, NOW);
        benchmark::DoNotOptimize(plan);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CreateSelectionFromIndexThreeMonths)->Apply(bench::inventory_sizes);

// A plan straight from the inventory (the command line): the pass, the filter and the copies.
void BM_CreateSelectionThreeMonths(benchmark::State& state) {
    const Json& data = inventory(static_cast<int>(state.range(0)));
    Json options = defaults(data);
    options["months"] = 3;
    for (auto _ : state) {
        Json plan = create_selection(data, options, NOW);
        benchmark::DoNotOptimize(plan);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CreateSelectionThreeMonths)->Apply(bench::inventory_sizes);

// The floor under a plan that keeps everything: copying the items into a new document.
void BM_CopyAllItems(benchmark::State& state) {
    const Json& data = inventory(100'000);
    for (auto _ : state) {
        Json copy = data["files"];
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyAllItems)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
