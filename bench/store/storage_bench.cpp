// Run by hand: storage_bench. The digest a download is verified with, beside OpenSSL's own
// SHA-256 reading the same file in 1 MiB blocks (the speed `openssl speed -evp sha256`
// shows, plus the reads), alternated, both from the page cache; the goal is a speed ratio of
// at least 0.9. KESTRABEL_BENCH_BYTES sets the file size (default 1 GiB), KESTRABEL_BENCH_DIR
// where it is made (default the temporary folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "common/paths.h"
#include "paired_times.h"
#include "store/storage.h"

namespace {
namespace fs = std::filesystem;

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

// The library alone: plain reads into one buffer, EVP SHA-256, lowercase hex.
std::string library_digest(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (ssize_t n; (n = ::read(fd, buffer.get(), 1 << 20)) > 0;)
        EVP_DigestUpdate(context, buffer.get(), static_cast<size_t>(n));
    ::close(fd);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, sum, &length);
    EVP_MD_CTX_free(context);
    static const char* const HEX = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[sum[i] >> 4];
        text += HEX[sum[i] & 15];
    }
    return text;
}

void BM_DigestAgainstLibrary(benchmark::State& state) {
    const fs::path& file = sample_file();
    kestrabel::digest(file);  // warm the cache for both
    kestrabel::bench::PairedTimes times("digest", "openssl_evp");
    for (auto _ : state) {
        std::string ours, theirs;
        times.round(
            state, [&] { ours = kestrabel::digest(file); }, [&] { theirs = library_digest(file); });
        if (ours != theirs) state.SkipWithError("the digest differs from OpenSSL's");
    }
    times.report_throughput(state, static_cast<double>(file_bytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(file_bytes() * state.iterations()));
}
BENCHMARK(BM_DigestAgainstLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!made_file.empty()) fs::remove(made_file);
}
