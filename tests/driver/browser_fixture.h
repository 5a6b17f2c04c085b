/*
 * Runs an HTTP server inside the test process, on a free loopback port, with canned answers that
 * are good, slow, stalled, broken off or refused, and drives a real browser against it.
 * FixtureServer registers its routes first, then binds and serves them from its own thread until
 * its destructor stops it. BrowserTest builds server, driver, browser and context once per test
 * suite and takes them down in reverse, so tests of one suite share the context and whatever it
 * keeps. The free functions supply launch options, and checks on files and processes.
 */
#pragma once
// Shared by the driver's tests: a local web server for the fixture pages and a headless
// Debian Chromium.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "driver/browser.h"
#include "support/processes.h"

namespace kestrabel::testing {

using namespace std::chrono_literals;

// Without the variable the path is relative to the working directory, so the tests then have to be
// started from the source root.
inline std::filesystem::path fixture_folder() {
    return path_from_text(env_text("KESTRABEL_SOURCE_DIR").value_or(".")) / "tests" / "driver" /
           "fixtures";
}

inline std::filesystem::path chromium() {
    if (auto chosen = env_text("KESTRABEL_BROWSER")) return path_from_text(*chosen);
    return "/usr/bin/chromium";
}

// Looks at the variable alone; no connection to the display is tried.
inline bool has_display() {
    return env_text("DISPLAY").has_value();
}

// Serves tests/driver/fixtures under /fixtures and the download cases under /files.
class FixtureServer {
public:
    // Returns once the server is running, so url() gives a usable address from the first test line
    // on.
    FixtureServer() {
        server_.set_mount_point("/fixtures", path_text(fixture_folder()));
        attachment("/files/report", "report.txt", "report body\n");
        attachment("/files/second", "second.csv", "a,b\n1,2\n");
        // This name and the next go into the header as they stand, path parts included, so that
        // tests can see what the browser and the driver make of them.
        attachment("/files/sneaky", "../../etc/evil.txt", "sneaky\n");
        attachment("/files/backslash", "..\\..\\windows\\evil.bat", "backslash\n");
        server_.Get("/files/error", [](const httplib::Request&, httplib::Response& response) {
            // An error status together with an attachment header: the browser is told to download,
            // yet the request has failed.
            response.status = 500;
            response.set_header("Content-Disposition", "attachment; filename=\"error.txt\"");
            response.set_content("internal error", "text/plain");
        });
        // Announces a long file, sends a little of it and breaks the connection off.
        server_.Get("/files/broken", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"broken.bin\"");
            response.set_content_provider(1000000, "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              // The first call, at offset 0, sends 1000 of the
                                              // announced 1000000 bytes; the second comes with
                                              // offset 1000, and returning false ends the transfer
                                              // 999000 bytes short.
                                              if (offset > 0) return false;
                                              const std::string chunk(1000, 'x');
                                              sink.write(chunk.data(), chunk.size());
                                              return true;
                                          });
        });
        // Announces a long file, sends a little of it and then nothing, keeping the connection
        // open until the browser gives up or the server stops.
        server_.Get("/files/stall", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"stall.bin\"");
            response.set_content_provider(1000000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset == 0) {
                                                  const std::string chunk(1000, 'x');
                                                  sink.write(chunk.data(), chunk.size());
                                                  return true;
                                              }
                                              // A last resort of two minutes, longer than the
                                              // stall limits the download tests set, so a test
                                              // sees its own limit or check act first.
                                              const auto until =
                                                  std::chrono::steady_clock::now() + 120s;
                                              // Looks every 20 ms whether the server is stopping
                                              // or the browser has gone. Without the stopping_
                                              // test, shutting down would have to wait for this
                                              // handler.
                                              while (!stopping_ && sink.is_writable() &&
                                                     std::chrono::steady_clock::now() < until)
                                                  std::this_thread::sleep_for(20ms);
                                              return false;
                                          });
        });
        // Sends 3 KB in 30 pieces over about 3 seconds: slow, but never quiet for long.
        server_.Get("/files/trickle", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"trickle.bin\"");
            response.set_content_provider(3000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              // The first piece goes out at once and the other 29
                                              // wait 100 ms each, which makes about 2.9 seconds in
                                              // all.
                                              if (offset > 0) std::this_thread::sleep_for(100ms);
                                              if (stopping_) return false;
                                              const std::string chunk(100, 't');
                                              sink.write(chunk.data(), chunk.size());
                                              return true;
                                          });
        });
        // The site's own error pages, and one reached through a redirect.
        site_error("/files/missing", 404);
        site_error("/files/failing", 500);
        server_.Get("/files/moved", [](const httplib::Request&, httplib::Response& response) {
            // The browser follows this to a 404, so the status that counts is that of the last
            // answer, not of the redirect.
            response.set_redirect("/files/missing");
        });
        // Binding comes before the thread starts, so the port number is known and port_ is not
        // written while requests are being served.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(1ms);
    }
    // The order matters: stopping_ releases handlers that are still waiting, stop() ends the
    // listening loop, and join() waits for the thread. Destroying a thread that was not joined
    // would terminate the program.
    ~FixtureServer() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string fixture(const std::string& name) const { return url("/fixtures/" + name); }

private:
    httplib::Server server_;
    // Set by the thread that destroys the server and read by handlers on the server's threads,
    // hence atomic.
    std::atomic<bool> stopping_ = false;
    int port_ = 0;
    std::thread thread_;

    void attachment(const std::string& path, const std::string& name, const std::string& body) {
        // The handler keeps its own copies of name and body, because it runs long after the
        // constructor's temporary strings are gone.
        server_.Get(path, [name, body](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
            response.set_content(body, "application/octet-stream");
        });
    }
    // Sends a page without a Content-Disposition header, so the browser shows it instead of
    // downloading it, and only the status tells that something went wrong.
    void site_error(const std::string& path, int status) {
        server_.Get(path, [status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content("<!doctype html><title>Sorry</title><h1>Nothing here</h1>",
                                 "text/html");
        });
    }
};

// Returned by value: a test can switch headless off or set another executable without touching
// other tests.
inline LaunchOptions headless_options() {
    LaunchOptions options;
    options.executable = chromium();
    options.headless = true;
    return options;
}

// Reads in binary mode, so bytes compare exactly. A file that is missing gives an empty string,
// the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits (with a generous limit) until no process mentions text any more.
inline bool processes_gone(const std::string& text) {
    // Looks every 50 ms for up to 20 seconds, because helper processes may end a little after the
    // browser's main process. False means that some were still there at the end.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (processes_mentioning(text).empty()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// One headless browser and server for a whole test program; each test gets a fresh page.
class BrowserTest : public ::testing::Test {
protected:
    // Runs once per test suite, so two classes derived from this one each get their own browser,
    // one after the other.
    static void SetUpTestSuite() {
        server_ = new FixtureServer();
        driver_ = new Driver();
        browser_ = new Browser(driver_->launch(headless_options()));
        context_ = new BrowserContext(browser_->new_context());
    }
    static void TearDownTestSuite() {
        // The reverse of the order of creation: the context's handle goes before its browser, and
        // the server last, when no page can ask it for anything.
        delete context_;
        browser_->close();
        delete browser_;
        delete driver_;
        delete server_;
    }
    void SetUp() override { page_ = std::make_unique<Page>(context_->new_page()); }
    void TearDown() override {
        // A test may have closed its page itself, and page_ is null if SetUp failed to make one.
        if (page_ && !page_->is_closed()) page_->close();
    }
    Page& page() { return *page_; }
    void open(const std::string& fixture) { page().go_to(server_->fixture(fixture)); }

    static inline FixtureServer* server_ = nullptr;
    static inline Driver* driver_ = nullptr;
    static inline Browser* browser_ = nullptr;
    static inline BrowserContext* context_ = nullptr;
    std::unique_ptr<Page> page_;
};

}  // namespace kestrabel::testing
