/*
 * Drives one browser tab by sending protocol commands over the browser's shared connection, and
 * waits by pumping that connection so that incoming events keep being handled. The free functions
 * do the work on a BrowserCore and a PageCore, and the Page methods add deadlines, retries and
 * error sentences on top of them. Address, committed documents, load events, closing and crash are
 * read from the shared PageCore, so a wait ends when that state changes. Operations that need a
 * live tab call ensure_page_usable first, and the longer waits call it again afterwards, so that a
 * closed or crashed tab is reported as such and not as a timeout.
 */
#include "driver/page.h"

#include <algorithm>
#include <stdexcept>

#include "driver/injected_script.h"
#include "driver/targets.h"

namespace kestrabel {

namespace {

// Recognises, by their wording, the errors that arise when a document is replaced while a script
// is sent or running. They say nothing against the script itself, so evaluate and
// wait_for_function try again on them.
bool is_transient(const std::string& text) {
    return text.find("Execution context was destroyed") != std::string::npos ||
           text.find("Cannot find context") != std::string::npos ||
           text.find("Cannot find default execution context") != std::string::npos ||
           text.find("Inspected target navigated or closed") != std::string::npos;
}

// An empty text means the key types nothing. A null key marks a definition built on the spot for a
// letter or digit, whose key name, code and text are held elsewhere.
struct KeyDefinition {
    const char* key;
    const char* code;
    int virtual_code;
    const char* text;
};

// The order matters: key_definition reaches the space bar by its index, 13, so a new entry belongs
// after it or that index must change too.
const KeyDefinition KEYS[] = {
    {"Escape", "Escape", 27, ""},
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {" ", "Space", 32, " "},
};

// Answers in one of two ways. A key from the table comes back complete, with text and code left
// untouched; a single ASCII letter or digit fills text and code and comes back with a null key.
// For instance "a" gives code "KeyA", text "a" and virtual code 65, and "7" gives "Digit7", "7"
// and 55.
KeyDefinition key_definition(const std::string& key, std::string& text, std::string& code) {
    for (const auto& known : KEYS) {
        if (key == known.key) return known;
    }
    if (key == "Space") return KEYS[13];
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        const char c = key[0];
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        code = std::isdigit(static_cast<unsigned char>(c)) ? std::string("Digit") + c
                                                           : std::string("Key") + upper;
        text = key;
        return {nullptr, nullptr, upper, nullptr};
    }
    // Thrown before anything is sent to the page, for instance for "F1". It is not a
    // std::runtime_error, so handlers for browser failures do not catch it.
    throw std::invalid_argument("Unknown key \"" + key + "\".");
}

}  // namespace

// ---- helpers for the locator and download layers ----

void ensure_page_usable(const BrowserCore& browser, const PageCore& page) {
    // The widest cause is tested first: when the browser is gone, its message wins over that of
    // the page, which is usually lost with it.
    if (browser.closed || browser.connection->is_closed())
        throw std::runtime_error("The browser was closed.");
    if (page.closed) throw std::runtime_error("The page was closed.");
    if (!page.crash.empty()) throw std::runtime_error(page.crash);
}

// Failures come out in two ways: an unusable page or browser throws, while a script that failed or
// got no answer is returned in the result, so that callers can decide whether to try again.
ScriptResult run_page_script(BrowserCore& browser, PageCore& page, const std::string& expression,
                             Millis limit) {
    ensure_page_usable(browser, page);
    ScriptResult result;
    Json reply;
    try {
        reply = browser.connection->call("Runtime.evaluate",
                                         {{"expression", expression},
                                          {"returnByValue", true},
                                          {"awaitPromise", true},
                                          {"userGesture", true}},
                                         page.session_id, limit);
    } catch (const std::runtime_error& failure) {
        // The call may have failed because the tab closed or crashed meanwhile; that is thrown
        // here as a plain sentence before the raw failure is considered.
        ensure_page_usable(browser, page);
        result.error = failure.what();
        result.transient = is_transient(result.error);
        // Depends on the wording of the connection's own timeout message; if that changes,
        // wait_for_function no longer looks again after an unanswered call.
        result.unanswered = result.error.find("did not answer") != std::string::npos;
        return result;
    }
    // The most telling text is taken first: an Error object has a description, a thrown plain
    // value such as throw "x" has only a value, and the general text is the last resort.
    if (reply.contains("exceptionDetails")) {
        const Json& details = reply["exceptionDetails"];
        if (details.contains("exception") && details["exception"].contains("description")) {
            result.error = details["exception"]["description"].get<std::string>();
        } else if (details.contains("exception") && details["exception"].contains("value")) {
            result.error = script_literal(details["exception"]["value"]);
        } else {
            result.error = details.value("text", std::string("The script failed."));
        }
        result.transient = is_transient(result.error);
        return result;
    }
    const Json& value = reply["result"];
    // A script that returns undefined yields a result without a value, which reads as null here.
    result.value = value.contains("value") ? value["value"] : Json(nullptr);
    return result;
}

// Runs body with the page's helper object at hand as kb; body must return its own result. The
// helpers live in the document's global object and vanish with each new document, so their absence
// is found out by the call itself, which saves a separate question every time. When they are
// missing, body has not run yet, so running it again after installing repeats no effect. A result
// of body's own must not have a true "missing" member, since it would be taken for that answer.
ScriptResult run_helper_script(BrowserCore& browser, PageCore& page, const std::string& body,
                               Millis limit) {
    const std::string expression =
        "(async () => { const kb = globalThis.__kestrabelDriver;"
        " if (!kb) return { missing: true }; " +
        body + " })()";
    ScriptResult result = run_page_script(browser, page, expression, limit);
    if (result.ok() && result.value.is_object() && result.value.value("missing", false)) {
        ScriptResult installed = run_page_script(browser, page, INJECTED_SCRIPT, limit);
        // The failed installation stands as the result, so its transient mark still tells the
        // caller that another try may succeed.
        if (!installed.ok()) return installed;
        result = run_page_script(browser, page, expression, limit);
    }
    return result;
}

void dispatch_click(BrowserCore& browser, PageCore& page, double x, double y) {
    ensure_page_usable(browser, page);
    Connection& connection = *browser.connection;
    const std::string& session = page.session_id;
    // The browser answers a move only at its next frame, but hands the page its events in
    // order: the press that follows is delivered after the move without that wait. A move
    // that fails fails the press too.
    connection.post("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}},
                    session);
    // buttons tells which buttons are held after the event: 1 for the left one while pressed, 0
    // once it is released.
    for (const std::string type : {"mousePressed", "mouseReleased"}) {
        try {
            connection.call("Input.dispatchMouseEvent",
                            {{"type", type},
                             {"x", x},
                             {"y", y},
                             {"button", "left"},
                             {"buttons", type == "mousePressed" ? 1 : 0},
                             {"clickCount", 1}},
                            session);
        } catch (const std::runtime_error&) {
            // A click may close its own page before the browser answers: it was delivered.
            if (type == "mouseReleased" && page.closed && page.crash.empty() && !browser.closed &&
                !connection.is_closed())
                return;
            // A failed press, a crash or a lost browser stays an error, since none of them shows
            // that the click arrived.
            throw;
        }
    }
}

// Puts the whole text in at once where the focus is, without key events for its characters; the
// caller must have focused the field.
void insert_text(BrowserCore& browser, PageCore& page, const std::string& text) {
    ensure_page_usable(browser, page);
    browser.connection->call("Input.insertText", {{"text", text}}, page.session_id);
}

void press_key(BrowserCore& browser, PageCore& page, const std::string& key) {
    ensure_page_usable(browser, page);
    std::string text, code;
    KeyDefinition definition = key_definition(key, text, code);
    if (definition.key) {
        text = definition.text;
        code = definition.code;
    }
    // A key that types something is sent as keyDown with its text, so Enter carries "\r" and acts
    // as typed input; Escape has no text and goes as rawKeyDown.
    Json down = {{"type", text.empty() ? "rawKeyDown" : "keyDown"},
                 {"key", definition.key ? std::string(definition.key) : key},
                 {"code", code},
                 {"windowsVirtualKeyCode", definition.virtual_code},
                 {"nativeVirtualKeyCode", definition.virtual_code}};
    if (!text.empty()) {
        down["text"] = text;
        down["unmodifiedText"] = text;
    }
    browser.connection->call("Input.dispatchKeyEvent", down, page.session_id);
    // The release repeats the key and codes of the press so that the page can pair them, but
    // carries no text, as only the press types.
    Json up = down;
    up["type"] = "keyUp";
    up.erase("text");
    up.erase("unmodifiedText");
    browser.connection->call("Input.dispatchKeyEvent", up, page.session_id);
}

// The condition never holds, so this lasts the full time while events are handled. The deadline
// cuts it short: a pause of 100 ms with 30 ms left lasts 30 ms.
void pause_until(BrowserCore& browser, Millis duration, Clock::time_point deadline) {
    const auto until = std::min(Clock::now() + duration, deadline);
    browser.connection->pump_until([] { return false; }, until);
}

// Waits in slices of at most 100 ms so that check gets its turn even when no event arrives. done
// is asked before the deadline is looked at, so a condition that holds at the last moment still
// counts. False means either a passed deadline or a closed connection, which the caller must tell
// apart.
bool pump_checking(BrowserCore& browser, const std::function<bool()>& done,
                   Clock::time_point deadline, const std::function<void()>& check) {
    Connection& connection = *browser.connection;
    for (;;) {
        if (done()) return true;
        if (connection.is_closed() || Clock::now() >= deadline) return false;
        if (check) check();
        connection.pump_until(done, std::min(Clock::now() + Millis(100), deadline));
    }
}

// ---- Page ----

Page::Page(std::shared_ptr<BrowserCore> browser, std::shared_ptr<PageCore> core)
    : browser_(std::move(browser)), core_(std::move(core)) {}

void Page::go_to(const std::string& url, std::chrono::milliseconds timeout,
                 const std::function<void()>& check) const {
    ensure_page_usable(*browser_, *core_);
    // Taken before the navigation is sent, so the time the browser needs to answer counts towards
    // the timeout.
    const auto deadline = Clock::now() + timeout;
    const Json reply =
        browser_->connection->call("Page.navigate", {{"url", url}}, core_->session_id, timeout);
    if (reply.contains("errorText") && !reply["errorText"].get<std::string>().empty()) {
        throw std::runtime_error("Could not open " + url + ": " +
                                 reply["errorText"].get<std::string>() + ".");
    }
    if (!reply.contains("loaderId")) return;  // a jump within the same document
    const std::string loader = reply["loaderId"].get<std::string>();
    // A page may replace itself by script before it finished loading: once a later
    // main-frame document has committed after ours, that document's loading counts.
    auto has_loaded = [&](const std::string& id) {
        auto events = core_->loaded.find(id);
        return events != core_->loaded.end() && events->second.count("DOMContentLoaded") > 0;
    };
    // With committed documents A, B, C and ours being A, only C has to be loaded; B may have been
    // replaced before it ever finished. When ours is the last one, this is false and its own
    // loading decides.
    auto replaced = [&] {
        const auto& committed = core_->committed;
        const auto ours = std::find(committed.begin(), committed.end(), loader);
        return ours != committed.end() && ours + 1 != committed.end() &&
               has_loaded(committed.back());
    };
    // Closing and crashing end the wait too; the check that follows turns them into their own
    // error, so loaded being true does not by itself mean success.
    const bool loaded = pump_checking(
        *browser_,
        [&] { return core_->closed || !core_->crash.empty() || has_loaded(loader) || replaced(); },
        deadline, check);
    ensure_page_usable(*browser_, *core_);
    if (!loaded) {
        throw std::runtime_error("Timeout " + std::to_string(timeout.count()) +
                                 " ms exceeded while loading " + url + ".");
    }
}

std::string Page::url() const {
    return core_->url;
}

// The same conditions as in ensure_page_usable, told as an answer instead of thrown.
bool Page::is_closed() const {
    return core_->closed || !core_->crash.empty() || browser_->closed ||
           browser_->connection->is_closed();
}

void Page::bring_to_front() const {
    ensure_page_usable(*browser_, *core_);
    browser_->connection->call("Page.bringToFront", Json::object(), core_->session_id);
}

void Page::close() const {
    // A crashed tab is closed too, so that it does not linger in the window.
    if (core_->closed || browser_->closed || browser_->connection->is_closed()) return;
    browser_->connection->call("Target.closeTarget", {{"targetId", core_->target_id}});
    browser_->connection->pump_until([&] { return core_->closed; }, Clock::now() + Millis(10000));
    // Set even when the browser did not report the closing within 10 seconds, so that later
    // operations fail clearly and a second close does nothing.
    core_->closed = true;
}

std::string Page::title() const {
    const Json value = evaluate("document.title");
    return value.is_string() ? value.get<std::string>() : std::string();
}

void Page::set_content(const std::string& html) const {
    ensure_page_usable(*browser_, *core_);
    // The tab's target id also serves as the id of its main frame, so the markup replaces the top
    // document.
    browser_->connection->call("Page.setDocumentContent",
                               {{"frameId", core_->target_id}, {"html", html}}, core_->session_id);
}

void Page::add_init_script(const std::string& source) const {
    ensure_page_usable(*browser_, *core_);
    browser_->connection->call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}},
                               core_->session_id);
}

void Page::wait(std::chrono::milliseconds duration) const {
    browser_->connection->pump_for(duration);
}

Json Page::evaluate(const std::string& script, const Json& arg) const {
    // The line break before the closing bracket keeps a script that ends in a // comment from
    // swallowing it. The value's type is tested in the page, which lets callers pass either a
    // function or a plain expression.
    const std::string expression = "(async () => { const value = (" + script +
                                   "\n); return typeof value === 'function' ? await value(" +
                                   script_literal(arg) + ") : await value; })()";
    // Four tries at most, 50 ms apart, and only for transient errors. A script may have done part
    // of its work before its document went away, so one with lasting effects can act twice.
    for (int attempt = 0;; ++attempt) {
        ScriptResult result = run_page_script(*browser_, *core_, expression, DEFAULT_TIMEOUT);
        if (result.ok()) return result.value;
        if (!result.transient || attempt == 3) throw std::runtime_error(result.error);
        pause_until(*browser_, Millis(50), Clock::now() + Millis(50));
    }
}

void Page::wait_for_function(const std::string& script, const Json& arg,
                             std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // The !! reduces the outcome to true or false in the page, so a condition may yield an element
    // or another value that does not travel as JSON.
    const std::string expression = "(async () => { const value = (" + script +
                                   "\n); return !!(typeof value === 'function' ? await value(" +
                                   script_literal(arg) + ") : await value); })()";
    for (;;) {
        // Each look gets at least a second to answer, even with less time left, so the whole wait
        // can run past its timeout by about that much.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        ScriptResult result =
            run_page_script(*browser_, *core_, expression, std::max(left, Millis(1000)));
        if (result.ok() && result.value == true) return;
        // An error of the script's own ends the wait at once, as looking again would not cure it;
        // a replaced document or a missing answer only costs one look.
        if (!result.ok() && !result.transient && !result.unanswered)
            throw std::runtime_error(result.error);
        // Tested after the look, so even a timeout of zero asks the page once.
        if (Clock::now() >= deadline) {
            throw std::runtime_error("Timeout " + std::to_string(timeout.count()) +
                                     " ms exceeded while waiting for a condition in the page.");
        }
        pause_until(*browser_, Millis(100), deadline);
    }
}

void Page::wait_for_url(const std::function<bool(const std::string&)>& accept,
                        std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    const bool done = browser_->connection->pump_until(
        [&] { return accept(core_->url) || core_->closed; }, deadline);
    // Comes before the result is used: a closed page fails here even if its last address was
    // accepted.
    ensure_page_usable(*browser_, *core_);
    if (!done) {
        throw std::runtime_error("Timeout " + std::to_string(timeout.count()) +
                                 " ms exceeded while waiting for the page address; it is " +
                                 core_->url + ".");
    }
}

void Page::press(const std::string& key) const {
    press_key(*browser_, *core_, key);
}

void Page::note(const std::string& text) const {
    browser_->connection->note(core_->session_id, text);
}

// An empty list of steps stands for the whole page, and each finder below starts from it. The
// locator shares ownership of both cores, so it stays usable after this Page object is gone.
Locator Page::root() const {
    return Locator(browser_, core_, Json::array());
}
Locator Page::locator(const std::string& css) const {
    return root().locator(css);
}
Locator Page::get_by_role(const std::string& role) const {
    return root().get_by_role(role);
}
Locator Page::get_by_role(const std::string& role, const std::string& name) const {
    return root().get_by_role(role, name);
}
Locator Page::get_by_role(const std::string& role, const Regex& name) const {
    return root().get_by_role(role, name);
}
Locator Page::get_by_text(const Regex& text) const {
    return root().get_by_text(text);
}
Locator Page::get_by_test_id(const std::string& test_id) const {
    return root().get_by_test_id(test_id);
}

}  // namespace kestrabel
