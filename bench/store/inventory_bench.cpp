// Serialising and atomically writing an inventory of 100,000 items, as a scan does after
// every folder; the goal is at most 0.3 s per write. KESTRABEL_BENCH_DIR sets where the
// checkpoint is written (default the temporary folder).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "automation/inventory.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace {
namespace fs = std::filesystem;
using kestrabel::Json;

constexpr int ITEMS = 100'000;
constexpr int FOLDERS = 2'000;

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

Json large_inventory() {
    std::mt19937 random(7);
    auto word = [&] { return std::string(WORDS[random() % std::size(WORDS)]); };
    Json document = kestrabel::new_inventory("https://assets.adobe.com/files", "All types", true,
                                             std::chrono::system_clock::now());
    std::vector<Json> folders;
    for (int f = 0; f < FOLDERS; ++f) {
        Json path = Json::array();
        for (int depth = 1 + static_cast<int>(random() % 4); depth > 0; --depth) {
            path.push_back(word() + " " + word());
        }
        const std::string id = "urn:aaid:sc:US:" + uuid_text();
        folders.push_back(
            kestrabel::folder_node(id, path.back().get<std::string>(), path, folder_url(id)));
    }
    for (int i = 0; i < ITEMS; ++i) {
        const size_t kind = random() % std::size(TYPES);
        const Json& folder = folders[random() % folders.size()];
        Json item = Json::object();
        item["id"] = "urn:aaid:sc:US:" + uuid_text();
        item["name"] = word() + " " + word() + " " + std::to_string(i) + SUFFIXES[kind];
        item["type"] = TYPES[kind];
        item["modified"] = random() % 2 ? "3 days ago" : "Mar 1, 2024";
        item["modified_iso"] = "2024-03-01T14:05:09.000Z";
        item["folder"] = false;
        item["downloadable"] = kind != 5;
        item["offset"] = static_cast<int>(random() % 5000) * 48;
        item["url"] = folder["url"];
        item["folders"] = folder["folders"];
        document[kind == 5 ? "unsupported" : "files"].push_back(std::move(item));
    }
    for (const Json& folder : folders)
        document["scan_state"]["completed"].push_back(folder);
    return document;
}

void BM_InventoryText(benchmark::State& state) {
    const Json document = large_inventory();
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
    const Json document = large_inventory();
    for (auto _ : state) {
        std::string text = kestrabel::dump_state(document);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DumpState)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WriteCheckpoint(benchmark::State& state) {
    const Json document = large_inventory();
    auto folder = kestrabel::env_text("KESTRABEL_BENCH_DIR");
    const fs::path target = (folder ? fs::path(*folder) : fs::temp_directory_path()) /
                            ("kestrabel-inventory-bench-" + kestrabel::random_hex8());
    fs::create_directories(target);
    for (auto _ : state)
        kestrabel::write_checkpoint(target, document);
    fs::remove_all(target);
}
BENCHMARK(BM_WriteCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
