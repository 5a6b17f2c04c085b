// Run by hand: plan_memory_bench. The peak memory of `kestrabel-cli plan` and of
// `kestrabel-cli report` on a 100,000-item inventory, run in turn, beside the inventory
// file's size; the goal is at most three times the file. KESTRABEL_BENCH_ITEMS sets the
// number of items.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "paired_times.h"
#include "selection/generated_inventory.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

int item_count() {
    auto text = env_text("KESTRABEL_BENCH_ITEMS");
    return text ? std::stoi(*text) : 100'000;
}

// The program's peak resident memory in bytes, its output discarded; -1 when it failed. The
// kernel counts into a program's peak that of the process it was started from: a process
// spawned sharing this one's memory (as posix_spawn does) starts from this benchmark's own peak,
// and a forked one from its present size. So the program is started from a fork made while
// this process is small, its inventory long written and its memory given back.
double peak_bytes(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    malloc_trim(0);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int output = open("/dev/null", O_WRONLY);
        if (output < 0 || dup2(output, 1) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(usage.ru_maxrss) * 1024;  // Linux gives KiB
}

void BM_PeakMemoryAgainstInventorySize(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("kestrabel-plan-bench-" + random_hex8());
    fs::create_directories(folder);
    const fs::path inventory = folder / "inventory.json";
    write_text_file(inventory, dump_state(bench::generated_inventory(item_count(), 2'000)));
    const double file_bytes = static_cast<double>(fs::file_size(inventory));
    std::vector<double> plan, report;
    for (auto _ : state) {
        const auto run_plan = [&] {
            plan.push_back(peak_bytes({KESTRABEL_CLI, "plan", inventory.string()}));
        };
        const auto run_report = [&] {
            report.push_back(peak_bytes(
                {KESTRABEL_CLI, "report", (folder / "out").string(), inventory.string()}));
        };
        // Alternated as the timed benchmarks are, though memory hardly depends on the load.
        if (plan.size() % 2 == 0) {
            run_plan();
            run_report();
        } else {
            run_report();
            run_plan();
        }
        if (plan.back() < 0 || report.back() < 0) state.SkipWithError("kestrabel-cli failed");
    }
    fs::remove_all(folder);
    state.counters["inventory_MB"] = file_bytes / 1e6;
    state.counters["min_MB:plan"] = bench::min_of(plan) / 1e6;
    state.counters["median_MB:plan"] = bench::median_of(plan) / 1e6;
    state.counters["min_MB:report"] = bench::min_of(report) / 1e6;
    state.counters["median_MB:report"] = bench::median_of(report) / 1e6;
    state.counters["plan_over_file"] = bench::median_of(plan) / file_bytes;      // goal <= 3
    state.counters["report_over_file"] = bench::median_of(report) / file_bytes;  // goal <= 3
    state.counters["bytes_per_item:plan"] = bench::median_of(plan) / item_count();
}
BENCHMARK(BM_PeakMemoryAgainstInventorySize)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
