// A scan or a download phase in a process of its own, so that a test can kill it at any moment.
// Usage: automation_kill_child scan|download|launch DESTINATION BROWSER_ARGS_JSON
//        automation_kill_child express DESTINATION BROWSER_ARGS_JSON SOURCE
// ("launch" only opens and closes a browser, as the next session of the program would.)
#include <cstdio>
#include <iostream>

#include "automation/adobe_browser.h"
#include "automation/express_exporter.h"
#include "automation/express_queue.h"
#include "common/errors.h"
#include "common/json_io.h"

int main(int argc, char** argv) {
    using namespace kestrabel;
    if (argc != 4 && argc != 5) return 2;
    const std::string mode = argv[1];
    const std::filesystem::path destination = argv[2];
    try {
        Driver driver;
        driver.mark_in_use();
        LaunchOptions options;
        options.executable = "/usr/bin/chromium";
        options.headless = true;
        options.extra_args = parse_json(argv[3]).get<std::vector<std::string>>();
        Browser browser = driver.launch(options);
        StopFlag stop;
        if (mode == "express") {
            ExpressExporter exporter(browser.new_context(), nullptr, stop);
            exporter.page.go_to(EXPRESS_HOME);
            std::cout << "started" << std::endl;
            exporter.run(argv[4], destination);
            browser.close();
            return 0;
        }
        AdobeBrowser files(browser.new_context(), nullptr, stop);
        files.ready_limit = std::chrono::milliseconds(3000);
        files.page.go_to(home_url());
        std::cout << "started" << std::endl;
        if (mode == "launch") {
            // Nothing more: the launch itself cleans up after killed sessions.
        } else if (mode == "scan") {
            files.scan(destination);
        } else {
            DownloadRequest request;
            request.destination = destination;
            files.download(request);
        }
        browser.close();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
