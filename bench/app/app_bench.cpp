// Run by hand: app_bench (draws offscreen). A click in the review window over a 100,000-item
// inventory recomputes the selection and its candidate list, refills the preview and shows
// the counts before the handler returns; the whole click should stay within about 50 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <cstdlib>

#include "app/selection_ui.h"
#include "selection/generated_inventory.h"

namespace kestrabel {
namespace {

std::shared_ptr<const Json> inventory() {
    static const auto data = std::make_shared<const Json>(bench::generated_inventory(100'000));
    return data;
}

// Toggles the "PNG" category, as a click on its box does, with the given working options.
void click_a_category(benchmark::State& state, const Json& options) {
    SelectionWindow window(nullptr, inventory(), options, [](const Json&) {});
    QCheckBox* png = window.widgets().types[3];
    for (auto _ : state) {
        png->click();
        benchmark::DoNotOptimize(window.widgets().summary->text());
    }
    state.counters["rows"] = window.preview().rowCount();
}

void BM_ReviewClickEverything(benchmark::State& state) {
    click_a_category(state, defaults(*inventory()));
}
BENCHMARK(BM_ReviewClickEverything)->Unit(benchmark::kMillisecond);

// The generated dates all lie years back, so skips rather than a date range keep rows listed.
void BM_ReviewClickWithSkips(benchmark::State& state) {
    Json options = defaults(*inventory());
    options["excluded_ids"] = {"urn:aaid:sc:US:1000001", "urn:aaid:sc:US:1000002"};
    click_a_category(state, options);
}
BENCHMARK(BM_ReviewClickWithSkips)->Unit(benchmark::kMillisecond);

// The floor under a click: the selection itself, without the window.
void BM_SelectItemsAlone(benchmark::State& state) {
    const SelectionIndex index(*inventory());
    const Json options = defaults(index);
    for (auto _ : state) {
        SelectionResult result = select_items(index, options);
        benchmark::DoNotOptimize(result.candidates.data());
    }
}
BENCHMARK(BM_SelectItemsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrabel

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
