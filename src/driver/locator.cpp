#include "driver/locator.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "driver/page.h"
#include "driver/targets.h"

namespace kestrabel {

namespace {

// Source and flags travel as plain data, because the pattern is in JavaScript syntax and is left
// for the page to apply; nothing here tries to match it.
Json regex_json(const Regex& pattern) {
    return {{"source", pattern.source}, {"flags", pattern.flags}};
}

std::string quoted(const std::string& text) {
    return script_literal(text);
}

// Joins the steps in order with " >> ". For example, a css step "li" followed by an nth step of -1
// reads as "li >> last".
std::string describe_steps(const Json& steps) {
    std::string text;
    for (const auto& step : steps) {
        if (!text.empty()) text += " >> ";
        const std::string kind = step["kind"];
        if (kind == "css") {
            text += step["selector"].get<std::string>();
        } else if (kind == "role") {
            text += "role=" + step["role"].get<std::string>();
            // The presence of the key decides, not its content, so an empty name still gets its
            // brackets. The get_by_role overloads store either "name" or "pattern", never both.
            if (step.contains("name")) text += "[name=" + quoted(step["name"]) + "]";
            if (step.contains("pattern"))
                text += "[name=/" + step["pattern"]["source"].get<std::string>() + "/" +
                        step["pattern"]["flags"].get<std::string>() + "]";
        } else if (kind == "text") {
            text += "text=/" + step["pattern"]["source"].get<std::string>() + "/" +
                    step["pattern"]["flags"].get<std::string>();
        } else if (kind == "testid") {
            text += "testid=" + quoted(step["value"]);
        } else if (kind == "and") {
            // "other" holds a complete step list of its own, hence the recursion:
            // matching(get_by_role("button")) adds "and(role=button)".
            text += "and(" + describe_steps(step["other"]) + ")";
        } else if (kind == "visible") {
            text += "visible";
        } else if (kind == "nth") {
            const int index = step["index"];
            text += index == 0 ? "first" : index == -1 ? "last" : "nth=" + std::to_string(index);
        }
    }
    // A locator without steps has nothing to name, so messages speak of the page itself.
    return text.empty() ? "the page" : text;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    return std::to_string(timeout.count()) + " ms";
}

// Polling intervals while an element is awaited: quick at first, then calmer.
Millis backoff(int attempt) {
    // Attempts 0 to 5 take the entries in turn and later ones stay at the last. The first six
    // pauses add up to 540 ms, after which each further one is 250 ms.
    static const int STEPS[] = {20, 20, 50, 100, 100, 250};
    return Millis(STEPS[std::min(attempt, 5)]);
}

}  // namespace

Locator::Locator(std::shared_ptr<BrowserCore> browser, std::shared_ptr<PageCore> page, Json steps)
    : browser_(std::move(browser)), page_(std::move(page)), steps_(std::move(steps)) {}

// Works on a copy, so the locator it is called on stays usable as a base for others. Steps keep
// the order of the calls: locator("li").visible().first() stores css, visible, nth 0, which
// differs from calling first() before visible().
Locator Locator::with_step(Json step) const {
    Json steps = steps_;
    steps.push_back(std::move(step));
    return Locator(browser_, page_, std::move(steps));
}

Locator Locator::with_steps(const Json& more) const {
    Json steps = steps_;
    // Appended one at a time, since pushing the array itself would nest it as a single step.
    for (const auto& step : more)
        steps.push_back(step);
    return Locator(browser_, page_, std::move(steps));
}

Locator Locator::locator(const std::string& css) const {
    return with_step({{"kind", "css"}, {"selector", css}});
}
// Continues this chain with the steps of inner. Only those steps are taken over, so the result
// looks in this locator's page.
Locator Locator::locator(const Locator& inner) const {
    return with_steps(inner.steps_);
}
Locator Locator::get_by_role(const std::string& role) const {
    return with_step({{"kind", "role"}, {"role", role}});
}
Locator Locator::get_by_role(const std::string& role, const std::string& name) const {
    return with_step({{"kind", "role"}, {"role", role}, {"name", name}});
}
Locator Locator::get_by_role(const std::string& role, const Regex& name) const {
    return with_step({{"kind", "role"}, {"role", role}, {"pattern", regex_json(name)}});
}
Locator Locator::get_by_text(const Regex& text) const {
    return with_step({{"kind", "text"}, {"pattern", regex_json(text)}});
}
Locator Locator::get_by_test_id(const std::string& test_id) const {
    return with_step({{"kind", "testid"}, {"value", test_id}});
}
// Unlike locator(inner), the other chain is not appended but nested inside one step, so that it
// filters the present matches instead of searching inside them.
Locator Locator::matching(const Locator& other) const {
    return with_step({{"kind", "and"}, {"other", other.steps_}});
}
Locator Locator::visible() const {
    return with_step({{"kind", "visible"}});
}
Locator Locator::first() const {
    return nth(0);
}
Locator Locator::last() const {
    return nth(-1);
}
Locator Locator::nth(int index) const {
    return with_step({{"kind", "nth"}, {"index", index}});
}

std::string Locator::description() const {
    return describe_steps(steps_);
}

namespace {

// One run of a helper script; repeats a run that a navigation interrupted. failure begins the
// error's sentence.
Json run_repeating(BrowserCore& browser, PageCore& page, const std::string& body, Millis limit,
                   const std::string& failure) {
    for (int attempt = 0;; ++attempt) {
        ScriptResult result = run_helper_script(browser, page, body, limit);
        if (result.ok()) return result.value;
        if (!result.transient || attempt == 5) {
            throw std::runtime_error(failure + ": " + result.error);
        }
        pause_until(browser, Millis(50), Clock::now() + Millis(50));
    }
}

struct Probe {
    BrowserCore& browser;
    PageCore& page;
    const Json& steps;
    std::string description;

    // One look at the page.
    Json look(const std::string& body, Millis limit) const {
        return run_repeating(browser, page, body, limit, "Could not read " + description);
    }

    // Looks until exactly one element matches and ready() accepts what the page reported.
    Json until_single(const std::string& operation, const std::string& what, const Json& arg,
                      const std::string& function, Millis timeout,
                      const std::function<bool(const Json&)>& ready,
                      const std::function<std::string(const Json&)>& why = nullptr,
                      const std::function<void()>& check = nullptr) const {
        const auto deadline = Clock::now() + timeout;
        const std::string body = "return await kb.probe(" + script_literal(steps) + ", " +
                                 script_literal(what) + ", " + script_literal(arg) + ", " +
                                 (function.empty() ? "null" : "(" + function + "\n)") + ");";
        Json last;
        for (int attempt = 0;; ++attempt) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            ScriptResult result =
                run_helper_script(browser, page, body, std::max(left, Millis(1000)));
            if (!result.ok() && !result.transient && !result.unanswered) {
                throw std::runtime_error("Could not " + operation + " " + description + ": " +
                                         result.error);
            }
            if (result.ok()) {
                last = result.value;
                const int count = last.value("count", 0);
                if (count > 1) {
                    throw std::runtime_error("Cannot " + operation + " " + description +
                                             ": it matches " + std::to_string(count) +
                                             " elements, one was expected.");
                }
                if (count == 1 && ready(last)) return last;
            }
            if (Clock::now() >= deadline) {
                std::string reason;
                if (last.is_object() && last.value("count", 0) == 0)
                    reason = "; nothing matches";
                else if (why && last.is_object())
                    reason = why(last);
                throw std::runtime_error("Timeout " + timeout_text(timeout) +
                                         " exceeded while waiting to " + operation + " " +
                                         description + reason + ".");
            }
            if (check) check();
            pause_until(browser, backoff(attempt), deadline);
        }
    }
};

std::string state_reason(const Json& probe) {
    const std::string state = probe.value("state", std::string());
    if (state == "hidden") return "; the element is not visible";
    if (state == "disabled") return "; the element is disabled";
    if (state == "covered")
        return "; another element (" + probe.value("cover", std::string()) +
               ") would receive the click";
    if (state == "moving") return "; the element keeps moving";
    if (state == "readonly") return "; the field is read-only";
    if (state == "notfillable") return "; the element is not a text field";
    return "";
}

}  // namespace

// Uses look() and not until_single(), because here zero or several matches are ordinary answers.
int Locator::count() const {
    const Probe probe{*browser_, *page_, steps_, description()};
    return probe.look("return kb.count(" + script_literal(steps_) + ");", DEFAULT_TIMEOUT)
        .get<int>();
}

std::vector<Locator> Locator::all() const {
    std::vector<Locator> matches;
    // Counted once. The returned locators hold a position, not an element, so if the page changes
    // later, nth(1) means whatever is second by then.
    const int total = count();
    for (int index = 0; index < total; ++index)
        matches.push_back(nth(index));
    return matches;
}

namespace {

// Waits until the element is ready for a pointer, which includes keeping one box over two
// frames within the look, and gives that look.
Json until_settled(const Locator& locator, BrowserCore& browser, PageCore& page, const Json& steps,
                   const std::string& what, std::chrono::milliseconds timeout) {
    const Probe probe{browser, page, steps, locator.description()};
    return probe.until_single(
        "click", what, nullptr, "", timeout,
        [](const Json& found) { return found.value("state", std::string()) == "ok"; },
        state_reason);
}

void click_centre(BrowserCore& browser, PageCore& page, const Json& rect) {
    const double x = rect["x"].get<double>() + rect["width"].get<double>() / 2;
    const double y = rect["y"].get<double>() + rect["height"].get<double>() / 2;
    dispatch_click(browser, page, x, y);
}

}  // namespace

void Locator::click(std::chrono::milliseconds timeout) const {
    const Json ready = until_settled(*this, *browser_, *page_, steps_, "click", timeout);
    click_centre(*browser_, *page_, ready["rect"]);
}

namespace {

// A key the page did not answer by changing anything at all is not waited on beyond this.
constexpr Millis UNANSWERED_KEY{300};

// Looks for the effect until limit; with changed given, only until UNANSWERED_KEY while the
// page has not changed at all.
bool effect_seen(BrowserCore& browser, const Effect& effect, Millis limit,
                 const std::function<bool()>& changed = nullptr) {
    const auto started = Clock::now();
    const auto deadline = started + limit;
    for (int attempt = 0;; ++attempt) {
        if (effect()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        if (changed && now >= started + UNANSWERED_KEY && !changed()) return false;
        pause_until(browser, backoff(attempt), deadline);
    }
}

// The order the ways are tried in: the one that worked last first, then the others, quiet
// before the real pointer.
std::vector<Activation> activation_order(Activation first) {
    if (first == Activation::Script)
        return {Activation::Script, Activation::Key, Activation::Pointer};
    if (first == Activation::Pointer)
        return {Activation::Pointer, Activation::Key, Activation::Script};
    return {Activation::Key, Activation::Script, Activation::Pointer};
}

}  // namespace

Activated Locator::activate(const Effect& effect, Activation first,
                            std::chrono::milliseconds timeout,
                            std::chrono::milliseconds effect_limit) const {
    const Probe probe{*browser_, *page_, steps_, description()};
    const auto deadline = Clock::now() + timeout;
    const auto left = [&] {
        return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    };
    const auto shown_and_enabled = [](const Json& found) {
        return found.value("state", std::string()) == "ok";
    };
    std::optional<Activation> tried;
    const std::vector<Activation> order = activation_order(first);
    for (const Activation way : order) {
        // An effect that came late belongs to the way before: acting again could undo it.
        if (tried && effect()) return {tried, tried};
        // Gone without the effect, for instance with a list that the way before closed: the
        // next way would act on a page already changed.
        if (tried && !is_visible()) return {std::nullopt, tried};
        if (way == Activation::Key) {
            // Focused only when it takes the focus and answers Enter as a click.
            const Json ready = probe.until_single("click", "quiet", nullptr, "", left(),
                                                  shown_and_enabled, state_reason);
            if (!ready.value("focused", false)) continue;
            press_key(*browser_, *page_, "Enter");
        } else if (way == Activation::Script) {
            probe.until_single("click", "press", nullptr, "", left(), shown_and_enabled,
                               state_reason);
        } else if (way == order.back()) {
            click(left());
        } else {
            // Covered or moving stops only the pointer: the quiet ways after it do not care.
            try {
                click(std::min(left(), effect_limit));
            } catch (const std::runtime_error&) {
                continue;
            }
        }
        tried = way;
        // A key the page left unanswered shows as a page that did not change at all.
        std::function<bool()> changed;
        if (way == Activation::Key)
            changed = [&] { return probe.look("return kb.changed();", left()) == true; };
        if (effect_seen(*browser_, effect, effect_limit, changed)) return {way, way};
    }
    return {std::nullopt, tried};
}

// The probe must succeed first: it leaves the field focused with its content selected, and the
// input that follows names no element but goes to the page.
void Locator::fill(const std::string& text, std::chrono::milliseconds timeout) const {
    const Probe probe{*browser_, *page_, steps_, description()};
    probe.until_single(
        "fill", "fill", nullptr, "", timeout,
        [](const Json& found) { return found.value("state", std::string()) == "ok"; },
        state_reason);
    // With empty text there is nothing to type over the selection, so the Delete key clears it.
    if (text.empty())
        press_key(*browser_, *page_, "Delete");
    else
        insert_text(*browser_, *page_, text);
}

void Locator::press(const std::string& key, std::chrono::milliseconds timeout) const {
    const Probe probe{*browser_, *page_, steps_, description()};
    // The "focus" probe has to come before the key, since press_key is given only the page and not
    // the element.
    probe.until_single("press a key on", "focus", nullptr, "", timeout,
                       [](const Json&) { return true; });
    press_key(*browser_, *page_, key);
}

namespace {

// Shared by the single-element readings. The steps are passed separately because this free
// function cannot reach the private member of Locator.
Json reading(const Locator& locator, BrowserCore& browser, PageCore& page, const Json& steps,
             const std::string& what, const Json& arg, std::chrono::milliseconds timeout) {
    const Probe probe{browser, page, steps, locator.description()};
    const Json found = probe.until_single("read " + what + " of", what, arg, "", timeout,
                                          [](const Json&) { return true; });
    // The element was found but the page could not give this reading, so it fails right away
    // instead of waiting for the timeout.
    if (found.contains("error")) {
        throw std::runtime_error("Cannot read " + what + " of " + locator.description() + ": " +
                                 found["error"].get<std::string>());
    }
    return found.contains("value") ? found["value"] : Json(nullptr);
}

}  // namespace

std::string Locator::input_value(std::chrono::milliseconds timeout) const {
    return reading(*this, *browser_, *page_, steps_, "value", nullptr, timeout).get<std::string>();
}

std::string Locator::inner_text(std::chrono::milliseconds timeout) const {
    // Elements outside HTML (SVG) have no innerText; the script falls back to textContent.
    const Json value = reading(*this, *browser_, *page_, steps_, "text", nullptr, timeout);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string Locator::text_content(std::chrono::milliseconds timeout) const {
    const Json value = reading(*this, *browser_, *page_, steps_, "content", nullptr, timeout);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> Locator::get_attribute(const std::string& name,
                                                  std::chrono::milliseconds timeout) const {
    const Json value = reading(*this, *browser_, *page_, steps_, "attribute", name, timeout);
    // Null stands for a missing attribute, which keeps it apart from one that is present but
    // empty.
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

bool Locator::is_enabled(std::chrono::milliseconds timeout) const {
    return reading(*this, *browser_, *page_, steps_, "enabled", nullptr, timeout).get<bool>();
}

bool Locator::is_visible() const {
    const Probe probe{*browser_, *page_, steps_, description()};
    const Json found = probe.look(
        "return kb.probe(" + script_literal(steps_) + ", 'visible', null, null);", DEFAULT_TIMEOUT);
    const int count = found.value("count", 0);
    if (count > 1) {
        throw std::runtime_error("Cannot tell whether " + description() +
                                 " is visible: it matches " + std::to_string(count) +
                                 " elements, one was expected.");
    }
    // No match is false, not an error; only several matches are refused above, as the answer would
    // be ambiguous.
    return count == 1 && found.value("value", false);
}

void Locator::wait_for_visible(std::chrono::milliseconds timeout,
                               const std::function<void()>& check) const {
    const Probe probe{*browser_, *page_, steps_, description()};
    probe.until_single(
        "see", "visible", nullptr, "", timeout,
        [](const Json& found) { return found.value("value", false); },
        [](const Json&) { return std::string("; it is not visible"); }, check);
}

void Locator::wait_for_attached(std::chrono::milliseconds timeout) const {
    const Probe probe{*browser_, *page_, steps_, description()};
    // Borrows the "visible" probe but ignores its verdict: the test accepts anything, so one match
    // is enough, hidden or not.
    probe.until_single("find", "visible", nullptr, "", timeout, [](const Json&) { return true; });
}

// Has its own loop because until_single() keeps waiting when nothing matches, whereas here a
// vanished element is success.
void Locator::wait_for_hidden(std::chrono::milliseconds timeout) const {
    const Probe probe{*browser_, *page_, steps_, description()};
    const auto deadline = Clock::now() + timeout;
    for (int attempt = 0;; ++attempt) {
        // Each look may use the full timeout, and the deadline is checked only after it returns,
        // so a slow page can stretch the total wait beyond timeout.
        const Json found = probe.look(
            "return kb.probe(" + script_literal(steps_) + ", 'visible', null, null);", timeout);
        const int count = found.value("count", 0);
        if (count > 1) {
            throw std::runtime_error("Cannot wait for " + description() + " to hide: it matches " +
                                     std::to_string(count) + " elements, one was expected.");
        }
        if (count == 0 || !found.value("value", false)) return;
        if (Clock::now() >= deadline) {
            throw std::runtime_error("Timeout " + timeout_text(timeout) +
                                     " exceeded while waiting for " + description() +
                                     " to disappear.");
        }
        pause_until(*browser_, backoff(attempt), deadline);
    }
}

// The script goes along with each look, and interrupted or unanswered looks are repeated, so a
// script with side effects may be started more than once.
Json Locator::evaluate(const std::string& script, const Json& arg,
                       std::chrono::milliseconds timeout) const {
    const Probe probe{*browser_, *page_, steps_, description()};
    const Json found = probe.until_single("evaluate a script on", "evaluate", arg, script, timeout,
                                          [](const Json&) { return true; });
    return found.contains("value") ? found["value"] : Json(nullptr);
}

Json Locator::evaluate_all(const std::string& script, const Json& arg) const {
    return run_repeating(*browser_, *page_,
                         "const fn = (" + script + "\n); return await fn(kb.query(" +
                             script_literal(steps_) + "), " + script_literal(arg) + ");",
                         DEFAULT_TIMEOUT, "Could not evaluate a script on " + description());
}

// Beside Locator::evaluate_all, whose engine it shares.
Json Page::evaluate_all(const std::vector<Locator>& locators, const std::string& script,
                        const Json& arg) const {
    Json steps = Json::array();
    std::string described;
    for (const Locator& locator : locators) {
        if (locator.page_ != core_)
            throw std::invalid_argument("A locator of another page cannot be evaluated here.");
        steps.push_back(locator.steps_);
        described += (described.empty() ? "" : ", ") + locator.description();
    }
    return run_repeating(*browser_, *core_,
                         "const fn = (" + script + "\n); return await fn(" + script_literal(steps) +
                             ".map((steps) => kb.query(steps)), " + script_literal(arg) + ");",
                         DEFAULT_TIMEOUT, "Could not evaluate a script on " + described);
}

}  // namespace kestrabel
