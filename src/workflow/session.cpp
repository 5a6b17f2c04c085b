#include "workflow/session.h"

#include <stdexcept>

namespace kestrabel {
namespace {

using namespace std::chrono_literals;

void close_held_browser(BrowserSession& browser, WorkerSession& session) {
    session.files_page_open = {};
    session.idle_wait = {};
    browser.ordinary.reset();
    browser.context.reset();
    if (browser.browser) {
        std::optional<Browser> held = std::move(browser.browser);
        browser.browser.reset();
        held->close();
    }
}

void start_session(WorkerSession& session, const SessionOptions& options) {
    auto browser = std::make_shared<BrowserSession>();
    browser->headless = options.headless;
    browser->resolve = options.resolve;
    session.browser = browser;
    session.close_browser = [&session, browser] { close_held_browser(*browser, session); };
    session.stop_driver = [browser] {
        if (browser->driver.is_started()) browser->driver.stop();
    };
}

}  // namespace

BrowserSession& browser_session(WorkerSession& session) {
    if (!session.browser) throw std::runtime_error("The browser session was not started.");
    return *session.browser;
}

void open_action(const WorkerCommand&, WorkerSession& session, const WorkerContext& context) {
    BrowserSession& held = browser_session(session);
    close_held_browser(held, session);
    if (!held.driver.is_started()) held.driver.start();
    held.browser = launch_browser(held.driver, context.log, held.resolve, held.headless);
    ContextOptions options;
    options.viewport_width = 1400;
    options.viewport_height = 900;
    options.accept_downloads = true;
    held.context = held.browser->new_context(options);
    held.ordinary = std::make_unique<AdobeBrowser>(*held.context, context.log, context.stop);
    held.ordinary->page.go_to(home_url());
    AdobeBrowser* files = held.ordinary.get();
    session.files_page_open = [files] { return !files->page.is_closed(); };
    session.idle_wait = [files] { files->page.wait(100ms); };
    context.events.put(UiEvent{"opened", true});
    context.log(
        "Sign into Adobe and open Your files. Set date/type criteria first, then click Scan & "
        "review folders/files.");
}

WorkerSetup workflow_setup(SessionOptions options) {
    WorkerSetup setup;
    setup.actions["open"] = open_action;
    setup.start = [options](WorkerSession& session) { start_session(session, options); };
    return setup;
}

}  // namespace kestrabel
