// Run by hand: reports_bench. Reports are written after every scan and every applied selection
// through write_reports(destination, inventory, ...), which makes the selection index itself;
// `kestrabel-cli report` reads the inventory's items packed and writes from those (packed 1).
// For 100,000 items in 2,000 folders the four files should take at most four times a plain
// write of the same bytes (ratio_median <= 4), and the time per item should stay flat from
// 10,000 to 300,000 items.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "common/atomic_file.h"
#include "common/packed_json.h"
#include "common/uuid.h"
#include "paired_times.h"
#include "reports/inventory_reports.h"
#include "selection/generated_inventory.h"
#include "selection/selection.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

constexpr int FOLDERS = 2'000;
const char* const REPORT_FILES[] = {"inventory.csv", "folders.csv", "summary.json", "summary.html"};

fs::path fresh_destination() {
    return fs::temp_directory_path() / ("kestrabel-bench-" + random_hex8());
}

Json three_months(const Json& data) {
    Json options = defaults(data);
    options["months"] = 3;
    return options;
}

// The reports' own texts, to be written again plainly as the reference.
std::map<std::string, std::string> report_texts(const fs::path& folder) {
    std::map<std::string, std::string> texts;
    for (const char* name : REPORT_FILES)
        texts[name] = read_text_file(folder / name);
    return texts;
}

// Options 0: none, as after a scan or `kestrabel-cli report` without --options; 1: three
// months evaluated, as after Apply selection. Packed 1: from the items as the command line
// reads them.
void BM_WriteReports(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const Json& data = bench::cached_inventory(items, FOLDERS);
    const Json options = state.range(1) != 0 ? three_months(data) : Json(nullptr);
    const fs::path destination = fresh_destination();
    fs::create_directories(destination);
    PackedLists packed({"files", "unsupported"});
    Json head;
    if (state.range(2) != 0) {
        write_text_file(destination / "inventory.json", dump_state(data));
        head = read_json_file(destination / "inventory.json", packed.sink());
    }
    const auto write = [&] {
        return state.range(2) != 0 ? write_reports(destination, head, packed, options, true)
                                   : write_reports(destination, data, options, true);
    };
    const fs::path folder = write();
    const auto texts = report_texts(folder);
    const fs::path plain = destination / "plain";
    fs::create_directories(plain);
    size_t bytes = 0;
    for (const auto& [name, text] : texts)
        bytes += text.size();

    bench::PairedTimes times("reports", "plain");
    for (auto _ : state) {
        times.round(
            state, [&] { benchmark::DoNotOptimize(write()); },
            [&] {
                for (const auto& [name, text] : texts)
                    write_text_file(plain / name, text);
            });
    }
    // summary.html carries the time it was made; the file list must not change.
    if (read_text_file(folder / "inventory.csv") != texts.at("inventory.csv")) {
        state.SkipWithError("inventory.csv changed between runs");
    }
    fs::remove_all(destination);
    times.report(state);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["us_per_item:reports"] = bench::median_of(times.ours()) * 1e6 / items;
}
BENCHMARK(BM_WriteReports)
    ->Args({100'000, 0, 0})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 0, 1})
    ->Args({100'000, 1, 1})
    ->Args({10'000, 1, 0})
    ->Args({300'000, 1, 0})
    ->ArgNames({"items", "options", "packed"})
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
