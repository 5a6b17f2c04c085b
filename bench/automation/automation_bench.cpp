// The files-page automation against the simulated cloud on loopback: how much of a scan and of
// a download phase is spent beyond the fixed waits that keep the site's pace, and a 1 GiB
// download beside curl fetching the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "automation/adobe_browser.h"
#include "automation/express_exporter.h"
#include "automation/express_queue.h"
#include "automation/simulated_files.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "paired_times.h"
#include "selection/dates.h"
#include "store/storage.h"
#include "workflow/workflow.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::SIMULATED_FILE_SIZE;
using bench::simulated_files;
using bench::SimulatedFilesPage;

void report(benchmark::State& state, Clock::duration wall, std::chrono::milliseconds paced,
            int units) {
    const double wall_s = std::chrono::duration<double>(wall).count();
    const double paced_s = std::chrono::duration<double>(paced).count();
    state.SetIterationTime(wall_s);
    state.counters["wall_s"] = wall_s;
    state.counters["paced_s"] = paced_s;
    if (paced_s > 0) state.counters["wall_over_paced"] = wall_s / paced_s;
    state.counters["beyond_ms_per_unit"] = (wall_s - paced_s) * 1000.0 / units;
}

// The site's download link for the file, then its bytes fetched by curl to `file`, with the
// Adobe host name sent to the simulator as the browser's are.
bool curl_download(const testing::Simulator& sim, const Json& id, const fs::path& file) {
    const auto client = sim.client();
    const httplib::Headers host = {{"Host", "assets.adobe.com"}};
    const auto answer =
        client->Post("/api/assets/download", host, Json{{"id", id}}.dump(), "application/json");
    if (!answer || answer->status != 200) return false;
    const std::string address = "https://assets.adobe.com:" + std::to_string(sim.port()) +
                                Json::parse(answer->body).at("href").get<std::string>();
    const std::string command =
        "curl -sSf -k --resolve assets.adobe.com:" + std::to_string(sim.port()) +
        ":127.0.0.1 -o '" + file.string() + "' '" + address + "'";
    return std::system(command.c_str()) == 0;
}

// A 20-folder, 1,000-item tree; goal: wall time at most 1.05 times the fixed waits.
void BM_ScanTwentyFolders(benchmark::State& state) {
    for (auto _ : state) {
        SimulatedFilesPage bench(simulated_files(20, 50, 0));
        const auto started = Clock::now();
        bench.files->scan(bench.destination);
        report(state, Clock::now() - started, bench.files->paced, 21);
    }
}
BENCHMARK(BM_ScanTwentyFolders)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// 100 small files of one folder; goal: at most 100 ms per file beyond the fixed waits.
void BM_DownloadHundredFiles(benchmark::State& state) {
    for (auto _ : state) {
        SimulatedFilesPage bench(simulated_files(0, 0, 100));
        bench.files->scan(bench.destination);
        bench.files->page.go_to(home_url());
        bench.files->paced = {};
        const auto started = Clock::now();
        DownloadRequest request;
        request.destination = bench.destination;
        bench.files->download(request);
        report(state, Clock::now() - started, bench.files->paced, 100);
    }
}
BENCHMARK(BM_DownloadHundredFiles)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A nightly backup of an unchanged 1,000-file account: the refresh scan, then the backup
// step, which should take over every file from the earlier backup. Goals: nothing downloaded,
// and the backup step at most 5% of the scan. The earlier backup is laid down through the
// store itself, as the download phase would have left it, so that only the two timed steps
// go through the browser.
void BM_RebackupUnchangedAccount(benchmark::State& state) {
    for (auto _ : state) {
        SimulatedFilesPage bench(simulated_files(20, 50, 0));
        bench.files->scan(bench.destination);
        const Json first = read_json_file(bench.destination / ".adobe-backup" / "queue.json");
        {
            BackupStore store(bench.destination);
            const fs::path staging = store.state / "staging";
            fs::create_directories(staging);
            const std::string snapshot = first["snapshot"].get<std::string>();
            for (const Json& item : first["files"]) {
                const fs::path staged = staging / (random_hex32() + "-x.png");
                write_text_file(staged, std::string("\x89PNG\r\n\x1a\n", 8) +
                                            std::string(SIMULATED_FILE_SIZE - 8, 'x'));
                std::vector<std::string> folders;
                for (const auto& name : item["folders"])
                    folders.push_back(name.get<std::string>());
                store.install(staged, folders, item["name"].get<std::string>(), snapshot,
                              item["id"].get<std::string>(), modified_stamp(item));
            }
        }
        const auto before = bench.sim.state()["transfers"].get<long>();

        bench.files->page.go_to(home_url());
        const auto scan_started = Clock::now();
        bench.files->scan(bench.destination, true, false);
        const auto scanned = Clock::now();
        const Json queue = read_json_file(bench.destination / ".adobe-backup" / "queue.json");
        DownloadRequest request;
        request.destination = bench.destination;
        request.versions = item_versions(queue);
        request.versions.skip_saved = true;
        const DownloadTally tally = bench.files->download(request);
        const auto backed_up = Clock::now();

        const long fetched = bench.sim.state()["transfers"].get<long>() - before;
        const double scan_s = std::chrono::duration<double>(scanned - scan_started).count();
        const double backup_s = std::chrono::duration<double>(backed_up - scanned).count();
        state.SetIterationTime(backup_s);
        state.counters["scan_s"] = scan_s;
        state.counters["backup_s"] = backup_s;
        state.counters["backup_over_scan"] = backup_s / scan_s;
        state.counters["bytes_downloaded"] = double(fetched) * SIMULATED_FILE_SIZE;
        state.counters["taken_over"] = tally.from_earlier;
    }
}
BENCHMARK(BM_RebackupUnchangedAccount)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// One file of 1 GiB through the browser, as the download phase takes it (the link asked for
// on the page, the browser's download, the check and the move into the backup), beside
// curl fetching the same bytes from the same simulated site, alternated. Each round starts
// with a fresh browser and a scan, which are not timed.
void BM_DownloadOneGibibyteAgainstCurl(benchmark::State& state) {
    constexpr std::int64_t SIZE = std::int64_t{1} << 30;
    const Json account = {{"session", {{"signed_in", true}, {"view", "list"}}},
                          {"items",
                           {{{"name", "master.psd"},
                             {"id", "urn:aaid:sc:US:00000000-0000-4000-8000-000000000001"},
                             {"size", SIZE}}}}};
    bench::PairedTimes times("download", "curl");
    std::vector<double> waits;  // seconds of fixed waits in each round's download
    for (auto _ : state) {
        SimulatedFilesPage bench(account);
        bench.files->scan(bench.destination);
        bench.files->page.go_to(home_url());
        const fs::path fetched = bench.destination.string() + "-curl.psd";
        DownloadTally tally;
        bool curl_ok = false;
        const auto paced_before = bench.files->paced;
        times.round(
            state,
            [&] {
                DownloadRequest request;
                request.destination = bench.destination;
                tally = bench.files->download(request);
            },
            [&] { curl_ok = curl_download(bench.sim, account["items"][0]["id"], fetched); });
        waits.push_back(std::chrono::duration<double>(bench.files->paced - paced_before).count());
        const bool same_size = fs::exists(fetched) && fs::file_size(fetched) == SIZE;
        fs::remove(fetched);
        if (tally.saved != 1 || !curl_ok || !same_size) {
            state.SkipWithError("a download of the 1 GiB file failed");
            break;
        }
    }
    times.report(state);
    times.report_throughput(state, static_cast<double>(SIZE));
    // The same without the fixed waits that keep the site's pace around each file, which no
    // transfer can shorten: what the browser, the check and the install cost beside curl.
    std::vector<double> beyond;
    for (size_t i = 0; i < times.ours().size() && i < waits.size(); ++i)
        beyond.push_back(times.ours()[i] - waits[i]);
    if (!beyond.empty()) {
        state.counters["median_ms:waits"] = bench::median_of(waits) * 1e3;
        state.counters["ratio_beyond_waits_median"] =
            bench::median_of(beyond) / bench::median_of(times.reference());
        state.counters["ratio_beyond_waits_min"] =
            bench::min_of(beyond) / bench::min_of(times.reference());
    }
}
BENCHMARK(BM_DownloadOneGibibyteAgainstCurl)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(4);

// 20 projects x 3 formats, with the simulated editor preparing each export at once; the
// driver keeps no fixed waits of its own here, so all of the time is beyond them. Goal: at
// most 200 ms per export.
void BM_ExpressTwentyProjects(benchmark::State& state) {
    for (auto _ : state) {
        Json items = Json::array(), unsupported = Json::array();
        for (int n = 0; n < 20; ++n) {
            char id[64];
            std::snprintf(id, sizeof id, "urn:aaid:sc:US:00000000-0000-4000-8000-%012d", 500 + n);
            const std::string name = "Project " + std::to_string(n);
            items.push_back(
                {{"name", name},
                 {"id", id},
                 {"express",
                  {{"formats", {"PSD", "PNG", "PPTX"}}, {"faults", {{"render_ms", 0}}}}}});
            unsupported.push_back({{"id", id}, {"name", name}, {"type", "Adobe Express"}});
        }
        SimulatedFilesPage bench(
            {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", items}});
        const fs::path source = bench.destination.string() + "-source.json";
        std::ofstream(source) << Json{
            {"snapshot", "00000000000000000000000000000001"},
            {"unsupported", unsupported},
            {"express_formats",
             {"psd", "png", "pptx"}}}.dump();
        ExpressExporter exporter(bench.browser->new_context(), nullptr, bench.stop);
        exporter.page.go_to(EXPRESS_HOME);
        const auto started = Clock::now();
        exporter.run(source, bench.destination / "express");
        report(state, Clock::now() - started, std::chrono::milliseconds(0), 60);
        fs::remove(source);
    }
}
BENCHMARK(BM_ExpressTwentyProjects)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace kestrabel

BENCHMARK_MAIN();
