// What a large simulated account costs the simulator itself: reading the benchmark trees and
// making file bytes, so that benchmarks of the program can tell its time from the stand-in's.
#include <benchmark/benchmark.h>

#include "content.h"
#include "tree.h"

namespace {

using namespace kestrabel::cloudsim;

void load_generated_tree(benchmark::State& state) {
    Json document = generate_tree(int(state.range(0)), int(state.range(1)));
    std::string text = document.dump();
    for (auto _ : state) {
        Tree tree = load_tree(Json::parse(text));
        benchmark::DoNotOptimize(tree.entries.size());
    }
    state.counters["items"] = double(state.range(0) * state.range(1));
}
BENCHMARK(load_generated_tree)->Args({20, 50})->Args({1, 1000})->Unit(benchmark::kMillisecond);

void make_file_bytes(benchmark::State& state, const char* kind) {
    const std::uint64_t size = std::uint64_t(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(make_content(kind, "seed", size));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
BENCHMARK_CAPTURE(make_file_bytes, png, "png")->Arg(1 << 20);
BENCHMARK_CAPTURE(make_file_bytes, pdf, "pdf")->Arg(1 << 20);
BENCHMARK_CAPTURE(make_file_bytes, pptx, "pptx")->Arg(1 << 20);
BENCHMARK_CAPTURE(make_file_bytes, jpeg, "jpeg")->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
