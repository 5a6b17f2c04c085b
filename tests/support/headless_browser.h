#pragma once
// Debian's Chromium, headless, with its addresses mapped to a running simulator.
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "driver/browser.h"
#include "support/simulator.h"

namespace kestrabel::testing {

inline const char* const CHROMIUM = "/usr/bin/chromium";

inline bool chromium_installed() {
    struct stat st;
    return ::stat(CHROMIUM, &st) == 0;
}

class HeadlessBrowser {
public:
    explicit HeadlessBrowser(const Simulator& sim) : args_(sim.browser_args()) { relaunch(); }
    ~HeadlessBrowser() { close(); }
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // A new browser with a new profile and context; the old one is closed first.
    void relaunch() {
        close();
        LaunchOptions options;
        options.executable = CHROMIUM;
        options.headless = true;
        options.extra_args = args_;
        browser.emplace(driver.launch(options));
        context.emplace(browser->new_context());
    }
    void close() {
        context.reset();
        if (browser) browser->close();
        browser.reset();
    }

    Driver driver;
    std::optional<Browser> browser;
    std::optional<BrowserContext> context;

private:
    std::vector<std::string> args_;
};

}  // namespace kestrabel::testing
