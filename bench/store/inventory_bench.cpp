// Serialising and atomically writing the inventory as a scan does after every folder. The
// goal is a checkpoint within 1.5 times the floor, the cost of writing, syncing and renaming
// the same bytes, at every size. KESTRABEL_BENCH_DIR sets where files are written (default
// the temporary folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace {
namespace fs = std::filesystem;
using kestrabel::Json;
using Clock = std::chrono::steady_clock;

constexpr int ITEMS = 100'000;
constexpr int FOLDERS = 2'000;
constexpr int ITEMS_PER_FOLDER = ITEMS / FOLDERS;

const char* const WORDS[] = {"Kunden", "Entwürfe", "Brochure", "final", "Übersicht", "v2",
                             "Logo",   "Frühling", "café",     "Team",  "スケッチ",  "Q3",
                             "Mockup", "banner",   "Poster",   "copy",  "Réunion",   "2024"};
const char* const TYPES[] = {"PNG", "JPEG", "Photoshop", "PDF", "Illustrator", "Adobe Express"};
const char* const SUFFIXES[] = {".png", ".jpg", ".psd", ".pdf", ".ai", ""};

std::string uuid_text() {
    const std::string hex = kestrabel::random_hex32();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string folder_url(const std::string& id) {
    return "https://assets.adobe.com/files/folder?id=" + id;
}

// Names, types and folder paths as a scan of a real library finds them.
class Library {
public:
    Library() {
        for (int f = 0; f < FOLDERS; ++f) {
            Json path = Json::array();
            for (int depth = 1 + static_cast<int>(random_() % 4); depth > 0; --depth) {
                path.push_back(word() + " " + word());
            }
            const std::string id = "urn:aaid:sc:US:" + uuid_text();
            folders.push_back(
                kestrabel::folder_node(id, path.back().get<std::string>(), path, folder_url(id)));
        }
    }

    // Appends item number i, listed in `folder`, to the document's files or unsupported.
    void add_item(Json& document, int i, const Json& folder) {
        const size_t kind = random_() % std::size(TYPES);
        Json item = Json::object();
        item["id"] = "urn:aaid:sc:US:" + uuid_text();
        item["name"] = word() + " " + word() + " " + std::to_string(i) + SUFFIXES[kind];
        item["type"] = TYPES[kind];
        item["modified"] = random_() % 2 ? "3 days ago" : "Mar 1, 2024";
        item["modified_iso"] = "2024-03-01T14:05:09.000Z";
        item["folder"] = false;
        item["downloadable"] = kind != 5;
        item["offset"] = static_cast<int>(random_() % 5000) * 48;
        item["url"] = folder["url"];
        item["folders"] = folder["folders"];
        document[kind == 5 ? "unsupported" : "files"].push_back(std::move(item));
    }

    const Json& random_folder() { return folders[random_() % folders.size()]; }

    std::vector<Json> folders;

private:
    std::string word() { return WORDS[random_() % std::size(WORDS)]; }

    std::mt19937 random_{7};
};

Json fresh_inventory() {
    return kestrabel::new_inventory("https://assets.adobe.com/files", "All types", true,
                                    std::chrono::system_clock::now());
}

// A finished scan of `items` items spread over the library's folders.
Json large_inventory(int items) {
    Library library;
    Json document = fresh_inventory();
    for (int i = 0; i < items; ++i)
        library.add_item(document, i, library.random_folder());
    for (const Json& folder : library.folders)
        document["scan_state"]["completed"].push_back(folder);
    return document;
}

// A folder of its own under KESTRABEL_BENCH_DIR or the temporary folder, removed at the end.
struct BenchFolder {
    BenchFolder() {
        auto base = kestrabel::env_text("KESTRABEL_BENCH_DIR");
        path = (base ? fs::path(*base) : fs::temp_directory_path()) /
               ("kestrabel-inventory-bench-" + kestrabel::random_hex8());
        fs::create_directories(path);
    }
    ~BenchFolder() { fs::remove_all(path); }
    fs::path path;
};

template <typename Call>
double milliseconds(Call call) {
    const auto started = Clock::now();
    call();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mebibytes(const fs::path& file) {
    return static_cast<double>(fs::file_size(file)) / (1 << 20);
}

void BM_InventoryText(benchmark::State& state) {
    const Json document = large_inventory(ITEMS);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = kestrabel::inventory_text(document);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_InventoryText)->Unit(benchmark::kMillisecond)->Iterations(5);

// The general state writer on the same document, for comparison.
void BM_DumpState(benchmark::State& state) {
    const Json document = large_inventory(ITEMS);
    for (auto _ : state) {
        std::string text = kestrabel::dump_state(document);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DumpState)->Unit(benchmark::kMillisecond)->Iterations(5);

// One checkpoint of a scan that has reached `items` items, against the floor: the same bytes
// written, synced, renamed and the folder synced. Before each timed checkpoint the scan's
// writer has written the document as it stood one folder earlier (that folder pending and
// its items not yet listed). "cold_ms" is write_checkpoint, which has seen nothing before.
void BM_Checkpoint(benchmark::State& state) {
    Json document = large_inventory(static_cast<int>(state.range(0)));
    Json& files = document["files"];
    Json& plan = document["scan_state"];
    const std::string text = kestrabel::inventory_text(document);
    BenchFolder folder;
    kestrabel::CheckpointWriter writer;
    std::vector<double> floors;
    std::vector<double> checkpoints;
    std::vector<double> colds;
    for (auto _ : state) {
        floors.push_back(
            milliseconds([&] { kestrabel::atomic_replace(folder.path / "floor.json", text); }));

        std::vector<Json> last_folder(files.end() - ITEMS_PER_FOLDER, files.end());
        files.erase(files.end() - ITEMS_PER_FOLDER, files.end());
        plan["pending"].push_back(plan["completed"].back());
        plan["completed"].erase(plan["completed"].size() - 1);
        writer.write(folder.path, document);
        plan["completed"].push_back(plan["pending"].back());
        plan["pending"].erase(plan["pending"].size() - 1);
        for (Json& item : last_folder)
            files.push_back(std::move(item));

        checkpoints.push_back(milliseconds([&] { writer.write(folder.path, document); }));
        state.SetIterationTime(checkpoints.back() / 1000);
        colds.push_back(milliseconds([&] { kestrabel::write_checkpoint(folder.path, document); }));
    }
    const double size = mebibytes(folder.path / std::string(kestrabel::CHECKPOINT_FILE));
    if (size != static_cast<double>(text.size()) / (1 << 20)) {
        state.SkipWithError("the checkpoint's size differs from the inventory text");
    }
    state.counters["MiB"] = size;
    state.counters["floor_ms"] = median(floors);
    state.counters["checkpoint_ms"] = median(checkpoints);
    state.counters["ratio"] = median(checkpoints) / median(floors);
    state.counters["ms_per_MiB"] = median(checkpoints) / size;
    state.counters["cold_ms"] = median(colds);
}
BENCHMARK(BM_Checkpoint)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(300'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11);

// A whole scan of 100,000 items in 2,000 folders: folders are visited in order, each lists
// 50 items and its subfolders, and one checkpoint follows every folder. The floor is the
// sum of writing each checkpoint's bytes again to another file.
void BM_ScanCheckpoints(benchmark::State& state) {
    BenchFolder folder;
    const fs::path checkpoint = folder.path / std::string(kestrabel::CHECKPOINT_FILE);
    for (auto _ : state) {
        Library library;
        Json document = fresh_inventory();
        Json& plan = document["scan_state"];
        kestrabel::CheckpointWriter writer;
        double total = 0;
        double floor = 0;
        double written = 0;
        int next_item = 0;
        for (int f = 0; f < FOLDERS; ++f) {
            Json visiting = plan["pending"][0];
            plan["pending"].erase(0);
            for (int child : {2 * f + 1, 2 * f + 2}) {
                if (child < FOLDERS) plan["pending"].push_back(library.folders[child]);
            }
            for (int i = 0; i < ITEMS_PER_FOLDER; ++i)
                library.add_item(document, next_item++, library.folders[f]);
            plan["completed"].push_back(std::move(visiting));
            if (f == FOLDERS - 1) plan["finished"] = true;

            total += milliseconds([&] { writer.write(folder.path, document); });
            const std::string text = kestrabel::read_text_file(checkpoint);
            floor +=
                milliseconds([&] { kestrabel::atomic_replace(folder.path / "floor.json", text); });
            written += static_cast<double>(text.size()) / (1 << 20);
        }
        state.SetIterationTime(total / 1000);
        state.counters["checkpoints"] = FOLDERS;
        state.counters["MiB_written"] = written;
        state.counters["floor_s"] = floor / 1000;
        state.counters["checkpoint_s"] = total / 1000;
        state.counters["ratio"] = total / floor;
        state.counters["ms_per_MiB"] = total / written;
    }
}
BENCHMARK(BM_ScanCheckpoints)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
