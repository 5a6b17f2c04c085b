#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "driver/download.h"
#include "driver/locator.h"

// One tab of the browser. Its address is tracked from navigation events, so it can be read
// at any time, also after the page was closed. Every wait keeps handling the browser's
// events. Operations on a closed page, or a page of a closed browser, fail with a sentence
// that says so.

namespace kestrabel {

class Page {
public:
    // Loads url and returns once its document's content is loaded; fails with the browser's
    // reason (for instance net::ERR_NAME_NOT_RESOLVED) or when timeout passes. While the
    // document loads, check (when given) is called about every 100 ms; its exceptions come
    // out unchanged.
    void go_to(const std::string& url, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
               const std::function<void()>& check = {}) const;
    std::string url() const;
    // True once the tab was closed, its browser went away, or it crashed: in each case the
    // page cannot be used again and a new one is needed.
    bool is_closed() const;
    void bring_to_front() const;
    // Closes the tab; nothing happens when it is closed already.
    void close() const;
    std::string title() const;
    // Replaces the document with the given markup.
    void set_content(const std::string& html) const;
    // Runs source in every document the page loads from now on, before the page's own.
    void add_init_script(const std::string& source) const;

    // Waits a fixed time, handling the browser's events meanwhile.
    void wait(std::chrono::milliseconds duration) const;
    // script is a JavaScript function source called as fn(arg), or an expression; its
    // (awaited) result comes back as plain JSON data.
    Json evaluate(const std::string& script, const Json& arg = nullptr) const;
    // fn(matches, arg), where matches[i] holds the current matches of locators[i] in page
    // order (possibly none): several locators of this page read at one moment, in one
    // exchange, each as it finds elements alone. Never waits.
    Json evaluate_all(const std::vector<Locator>& locators, const std::string& script,
                      const Json& arg = nullptr) const;
    // Waits until evaluate(script, arg) gives a true value.
    void wait_for_function(const std::string& script, const Json& arg = nullptr,
                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    // Waits until the page's address satisfies accept.
    void wait_for_url(const std::function<bool(const std::string&)>& accept,
                      std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    // Writes text to the protocol log, when the user keeps one, as a note about this page.
    void note(const std::string& text) const;
    // Presses a key ("Escape", "Enter", "Tab", "ArrowDown", "a", ...) on the focused element.
    void press(const std::string& key) const;

    Locator locator(const std::string& css) const;
    Locator get_by_role(const std::string& role) const;
    Locator get_by_role(const std::string& role, const std::string& name) const;
    Locator get_by_role(const std::string& role, const Regex& name) const;
    Locator get_by_text(const Regex& text) const;
    Locator get_by_test_id(const std::string& test_id) const;

    // Runs action and returns the download it caused in this page's context. Fails when none
    // starts within timeout, and at once when the action sends the page to an error page
    // (the browser's own, or the site's answered with an HTTP status of 400 or more) or the
    // page closes. While waiting, check (when given) is called about every 100 ms; its
    // exceptions come out unchanged.
    Download expect_download(const std::function<void()>& action,
                             std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                             const std::function<void()>& check = {}) const;
    // The same for an action that watches its own effect: begun() holds once the download has
    // begun, or the page went to an error page or closed.
    Download expect_download(const std::function<void(const Effect& begun)>& action,
                             std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                             const std::function<void()>& check = {}) const;

private:
    friend class BrowserContext;
    Page(std::shared_ptr<BrowserCore> browser, std::shared_ptr<PageCore> core);
    Locator root() const;

    std::shared_ptr<BrowserCore> browser_;
    std::shared_ptr<PageCore> core_;
};

}  // namespace kestrabel
