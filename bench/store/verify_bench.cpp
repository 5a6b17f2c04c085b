// `kestrabel-cli verify` beside `sha256sum -c` on the same files, both started as programs
// with the files in the page cache; the goal is a time ratio of at most 1.2. The backup holds
// KESTRABEL_BENCH_FILES files (default 100,000) of 0.5 to 16 KiB in 200 folders two deep,
// made below KESTRABEL_BENCH_DIR (default the temporary folder) and removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "paired_times.h"
#include "store/storage.h"

namespace {
namespace fs = std::filesystem;

int file_count() {
    auto text = kestrabel::env_text("KESTRABEL_BENCH_FILES");
    return text ? std::stoi(*text) : 100'000;
}

fs::path made_folder;

struct Backup {
    fs::path root;
    fs::path checksums;  // sha256sum's list, outside the backup
};

void insert_record(sqlite3_stmt* insert, const std::string& asset, const std::string& path,
                   std::int64_t bytes, const std::string& sha256) {
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, asset.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, bytes);
    sqlite3_bind_text(insert, 4, sha256.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
        std::fprintf(stderr, "A record could not be written.\n");
        std::exit(1);
    }
}

// Files written directly and recorded in one transaction: installing them one by one would
// sync each to disk and take far longer than what is measured.
const Backup& sample_backup() {
    static const Backup backup = [] {
        auto folder = kestrabel::env_text("KESTRABEL_BENCH_DIR");
        made_folder = (folder ? fs::path(*folder) : fs::temp_directory_path()) /
                      ("kestrabel-verify-bench-" + kestrabel::random_hex8());
        Backup made{made_folder / "backup", made_folder / "checksums.txt"};
        // The store makes the manifest; the records go in through a connection of our own.
        const fs::path manifest =
            kestrabel::BackupStore(made.root).state / kestrabel::MANIFEST_FILE;
        sqlite3* db = nullptr;
        if (sqlite3_open(manifest.c_str(), &db) != SQLITE_OK) {
            std::fprintf(stderr, "The manifest could not be opened.\n");
            std::exit(1);
        }
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        // Columns named: a manifest gains columns over time, and a failed insert would leave
        // verify nothing to check.
        if (sqlite3_prepare_v2(db,
                               "INSERT INTO downloads (account, asset, revision, path, bytes, "
                               "sha256, finished) VALUES ('acct', ?1, 'acct', ?2, ?3, ?4, 'now')",
                               -1, &insert, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
        std::mt19937_64 random(42);
        std::string list;
        std::string bytes;
        for (int i = 0; i < file_count(); ++i) {
            const std::string relative = "Kunden " + std::to_string(i % 20) + "/Projekt " +
                                         std::to_string(i % 200) + "/bild-" + std::to_string(i) +
                                         ".png";
            bytes.assign(512 + random() % (16 * 1024 - 512), '\0');
            for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                const std::uint64_t value = random();
                std::memcpy(bytes.data() + at, &value, 8);
            }
            fs::create_directories((made.root / relative).parent_path());
            kestrabel::write_text_file(made.root / relative, bytes);
            const std::string sha256 = kestrabel::sha256_hex(bytes);
            insert_record(insert, "asset-" + std::to_string(i), relative,
                          static_cast<std::int64_t>(bytes.size()), sha256);
            list += sha256 + "  " + relative + "\n";
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        kestrabel::write_text_file(made.checksums, list);
        return made;
    }();
    return backup;
}

bool runs(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Both read the same files from the page cache; sha256sum's time is the reference.
void BM_VerifyAgainstSha256sum(benchmark::State& state) {
    const Backup& backup = sample_backup();
    const std::string ours =
        std::string("'") + KESTRABEL_CLI + "' verify '" + backup.root.string() + "' > /dev/null";
    const std::string theirs = "cd '" + backup.root.string() + "' && sha256sum --quiet -c '" +
                               backup.checksums.string() + "'";
    runs(theirs);  // warm the cache for both
    kestrabel::bench::PairedTimes times("verify", "sha256sum");
    for (auto _ : state) {
        bool verified = true;
        times.round(
            state, [&] { verified = runs(ours) && verified; },
            [&] { verified = runs(theirs) && verified; });
        if (!verified) state.SkipWithError("a file did not verify");
    }
    state.counters["files"] = file_count();
    times.report(state);  // goal: ratio_median <= 1.2
}
BENCHMARK(BM_VerifyAgainstSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!made_folder.empty()) fs::remove_all(made_folder);
}
