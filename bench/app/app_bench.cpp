// Run by hand: app_bench (draws offscreen: QT_QPA_PLATFORM=offscreen). A click in the review
// window over a 100,000-item inventory recomputes the selection and its candidate list,
// refills the preview and repaints the window with the new counts; from the click until the
// window is painted should stay within about 50 ms. The reference, alternated with the
// clicks, is the selection alone, made from an index of the same inventory.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QWindow>
#include <cstdlib>

#include "app/selection_ui.h"
#include "paired_times.h"
#include "selection/generated_inventory.h"

namespace kestrabel {
namespace {

std::shared_ptr<const Json> inventory() {
    static const auto data = std::make_shared<const Json>(bench::generated_inventory(100'000));
    return data;
}

// Tells when a widget has been painted. Qt paints every changed widget of a window in one
// pass, so once the counts are painted, so is the rest of what the click changed.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }

    // Runs the event loop until the widget was painted; false after five seconds without.
    bool wait() {
        QElapsedTimer waited;
        waited.start();
        while (!painted_ && waited.elapsed() < 5'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const bool painted = painted_;
        painted_ = false;
        return painted;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && event->type() == QEvent::Paint) painted_ = true;
        return false;
    }

private:
    QWidget* widget_;
    bool painted_ = false;
};

// Toggles the "PNG" category, as a click on its box does, with the given working options,
// and waits until the new counts are on screen.
void click_a_category(benchmark::State& state, const Json& options) {
    SelectionWindow window(nullptr, inventory(), options, [](const Json&) {});
    PaintWatch watch(window.widgets().summary);
    window.show();
    if (!watch.wait()) return state.SkipWithError("the window was never painted");
    const SelectionIndex index(*inventory());
    QCheckBox* png = window.widgets().types[3];
    bench::PairedTimes times("click_painted", "select_items");
    bool painted = true;
    for (auto _ : state) {
        times.round(
            state,
            [&] {
                png->click();
                painted = watch.wait() && painted;
            },
            [&] { benchmark::DoNotOptimize(select_items(index, window.options()).kept.data()); });
    }
    if (!painted) state.SkipWithError("a click was never painted");
    times.report(state);
    state.counters["rows"] = window.preview().rowCount();
}

void BM_ReviewClickEverything(benchmark::State& state) {
    click_a_category(state, defaults(*inventory()));
}
BENCHMARK(BM_ReviewClickEverything)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The generated dates all lie years back, so skips rather than a date range keep rows listed.
void BM_ReviewClickWithSkips(benchmark::State& state) {
    Json options = defaults(*inventory());
    options["excluded_ids"] = {"urn:aaid:sc:US:1000001", "urn:aaid:sc:US:1000002"};
    click_a_category(state, options);
}
BENCHMARK(BM_ReviewClickWithSkips)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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
