#pragma once
// The files page of a simulated account, driven by the real automation in a headless browser,
// for the benchmarks that time it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "automation/adobe_browser.h"
#include "common/uuid.h"
#include "support/simulator.h"

namespace kestrabel::bench {

inline constexpr int SIMULATED_FILE_SIZE = 2048;

// `folders` folders of `items_per_folder` pictures each, then `top_items` pictures at the top.
inline Json simulated_files(int folders, int items_per_folder, int top_items) {
    Json items = Json::array();
    for (int f = 0; f < folders; ++f) {
        Json files = Json::array();
        for (int i = 0; i < items_per_folder; ++i) {
            files.push_back({{"name", "item " + std::to_string(i) + ".png"},
                             {"size", SIMULATED_FILE_SIZE},
                             {"modified", "Mar 5, 2024"},
                             {"datetime", "2024-03-05T10:00:00Z"}});
        }
        items.push_back({{"name", "Folder " + std::to_string(f)}, {"items", files}});
    }
    for (int i = 0; i < top_items; ++i) {
        items.push_back(
            {{"name", "top " + std::to_string(i) + ".png"}, {"size", SIMULATED_FILE_SIZE}});
    }
    return {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", items}};
}

// One headless browser on the simulator, on the files page, and a scratch destination.
struct SimulatedFilesPage {
    explicit SimulatedFilesPage(const Json& account) : sim(account, "bench") {
        LaunchOptions options;
        options.executable = "/usr/bin/chromium";
        options.headless = true;
        options.extra_args = sim.browser_args();
        browser.emplace(driver.launch(options));
        files = std::make_unique<AdobeBrowser>(browser->new_context(), nullptr, stop);
        destination = std::filesystem::temp_directory_path() / ("kestrabel-bench-" + random_hex8());
        files->page.go_to(home_url());
    }
    ~SimulatedFilesPage() {
        files.reset();
        browser->close();
        std::error_code ignored;
        std::filesystem::remove_all(destination, ignored);
    }
    testing::Simulator sim;
    Driver driver;
    std::optional<Browser> browser;
    StopFlag stop;
    std::unique_ptr<AdobeBrowser> files;
    std::filesystem::path destination;
};

}  // namespace kestrabel::bench
