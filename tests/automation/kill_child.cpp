// A scan or a download phase in a process of its own, so that a test can kill it at any moment.
// Usage: automation_kill_child scan|download|launch DESTINATION BROWSER_ARGS_JSON
// ("launch" only opens and closes a browser, as the next session of the program would.)
#include <cstdio>
#include <iostream>

#include "automation/adobe_browser.h"
#include "common/errors.h"
#include "common/json_io.h"

int main(int argc, char** argv) {
    using namespace kestrabel;
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    const std::filesystem::path destination = argv[2];
    try {
        Driver driver;
        driver.start();
        LaunchOptions options;
        options.executable = "/usr/bin/chromium";
        options.headless = true;
        options.extra_args = parse_json(argv[3]).get<std::vector<std::string>>();
        Browser browser = driver.launch(options);
        StopFlag stop;
        AdobeBrowser files(
            browser.new_context(), [](const std::string&) {}, stop);
        files.ready_limit = std::chrono::milliseconds(3000);
        files.page.go_to(home_url());
        std::cout << "started" << std::endl;
        if (mode == "launch") {
            // Nothing more: the launch itself cleans up after killed sessions.
        } else if (mode == "scan") {
            files.scan(destination);
        } else {
            files.download(DownloadRequest{destination});
        }
        browser.close();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
