// digest throughput beside `openssl dgst -sha256` on the same file; the goal is a ratio of
// at least 0.9. KESTRABEL_BENCH_BYTES sets the file size (default 1 GiB), KESTRABEL_BENCH_DIR
// where it is made (default the temporary folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/paths.h"
#include "store/storage.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t file_bytes() {
    auto text = kestrabel::env_text("KESTRABEL_BENCH_BYTES");
    return text ? std::stoull(*text) : (std::uint64_t{1} << 30);
}

fs::path made_file;

// One shared file of pseudo-random bytes, made once and removed when the run ends.
const fs::path& sample_file() {
    static const fs::path path = [] {
        auto folder = kestrabel::env_text("KESTRABEL_BENCH_DIR");
        fs::path file =
            (folder ? fs::path(*folder) : fs::temp_directory_path()) / "kestrabel-digest-bench.bin";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::mt19937_64 random(42);
        std::string block(1 << 20, '\0');
        for (std::uint64_t left = file_bytes(); left > 0;) {
            for (size_t i = 0; i + 8 <= block.size(); i += 8) {
                std::uint64_t value = random();
                std::memcpy(block.data() + i, &value, 8);
            }
            const auto n =
                static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
            out.write(block.data(), n);
            left -= static_cast<std::uint64_t>(n);
        }
        made_file = file;
        return file;
    }();
    return path;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string openssl_digest(const fs::path& file) {
    const std::string command = "openssl dgst -sha256 -r '" + file.string() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    pclose(pipe);
    return out.substr(0, 64);
}

// Both read the same file from the page cache; openssl's time is the reference.
void BM_DigestAgainstOpenssl(benchmark::State& state) {
    const fs::path& file = sample_file();
    kestrabel::digest(file);  // warm the cache for both
    double ours_total = 0, theirs_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const std::string ours = kestrabel::digest(file);
        const double ours_seconds = seconds_since(start);
        start = Clock::now();
        const std::string theirs = openssl_digest(file);
        const double theirs_seconds = seconds_since(start);
        if (ours != theirs) state.SkipWithError("digest differs from openssl's");
        ours_total += ours_seconds;
        theirs_total += theirs_seconds;
        state.SetIterationTime(ours_seconds);
    }
    const double bytes =
        static_cast<double>(file_bytes()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["ours_MiB/s"] = bytes / ours_total / (1 << 20);
    state.counters["openssl_MiB/s"] = bytes / theirs_total / (1 << 20);
    state.counters["ratio"] = theirs_total / ours_total;  // throughput ours / openssl
}
BENCHMARK(BM_DigestAgainstOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!made_file.empty()) fs::remove(made_file);
}
