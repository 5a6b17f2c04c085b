#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_io.h"

// Lazy element references: a locator is a recipe, and every use looks the page up afresh.
// All ways of finding elements also look inside open shadow roots (a CSS selector is applied
// within each tree; its combinators do not cross from a host into its shadow root).

namespace kestrabel {

struct BrowserCore;
struct PageCore;

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

// A regular expression in the page's own (JavaScript) syntax, for instance
// Regex{"^No (?:compatible )?files to show$"} or Regex{"file format", "i"}. It matches when
// found anywhere in the text unless anchored.
struct Regex {
    Regex(std::string source, std::string flags = {})
        : source(std::move(source)), flags(std::move(flags)) {}
    std::string source;
    std::string flags;
};

// How a control was worked: the first two never bring the browser's window forward.
enum class Activation { Key, Script, Pointer };

// What the page shows once an action took effect; looked at until it holds.
using Effect = std::function<bool()>;

// How an activation went: the way whose effect was seen, if any, and the last way tried.
struct Activated {
    std::optional<Activation> way;
    std::optional<Activation> last_tried;
};

// How long an action's effect may take to show before another way is tried.
inline constexpr std::chrono::milliseconds EFFECT_LIMIT{2000};

class Locator {
public:
    // Narrowing: elements inside every match of this locator.
    Locator locator(const std::string& css) const;
    Locator locator(const Locator& inner) const;
    // ARIA role (explicit or implied by the element), optionally with an accessible name:
    // text compares the whole name exactly and case-sensitively; a Regex is searched in it.
    // Elements hidden from assistive technology never match.
    Locator get_by_role(const std::string& role) const;
    Locator get_by_role(const std::string& role, const std::string& name) const;
    Locator get_by_role(const std::string& role, const Regex& name) const;
    // The smallest elements whose text (white space collapsed, trimmed) matches.
    Locator get_by_text(const Regex& text) const;
    // Elements whose data-testid attribute is exactly test_id.
    Locator get_by_test_id(const std::string& test_id) const;

    // Filters: matches of this locator that also match other; visible ones; one by place.
    Locator matching(const Locator& other) const;
    Locator visible() const;
    Locator first() const;
    Locator last() const;
    Locator nth(int index) const;

    // Number of matches now; never waits.
    int count() const;
    // One locator per current match, in page order.
    std::vector<Locator> all() const;

    // Actions and readings on the single element this locator must match: they wait (up to
    // timeout) for it to exist and fail at once when several elements match.
    // click waits until the element is visible, stable, enabled and not covered, scrolls it
    // into view and clicks its centre with real mouse events.
    void click(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    // activate works a control and proves that it did: effect() must hold within
    // effect_limit of each way tried. The quiet ways come first, since a press of the real
    // pointer makes the browser bring its window in front of the person's work: the keyboard
    // (focus and Enter, for a button, link, option, menu item or tab that holds the focus),
    // then a press sent as events from within the page. Only then a real click. first names
    // the way to try first, the one that worked last on such a control. Tells the way whose
    // effect was seen, or none when no way showed one or the control went away without it.
    // Waits for the control as click does (the quiet ways need it shown and enabled only);
    // its errors are those of click.
    Activated activate(const Effect& effect, Activation first = Activation::Key,
                       std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                       std::chrono::milliseconds effect_limit = EFFECT_LIMIT) const;
    // Focuses the field, selects what it holds and types text in its place.
    void fill(const std::string& text, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    void press(const std::string& key, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    std::string input_value(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    std::string inner_text(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    std::string text_content(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    std::optional<std::string> get_attribute(
        const std::string& name, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    bool is_enabled(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    // Does not wait: false when nothing matches.
    bool is_visible() const;
    // While waiting, check (when given) is called between looks; its exceptions come out
    // unchanged.
    void wait_for_visible(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                          const std::function<void()>& check = {}) const;
    void wait_for_attached(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    void wait_for_hidden(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

    // script is a JavaScript function source called as fn(element, arg); its (awaited) result
    // comes back as plain JSON data.
    Json evaluate(const std::string& script, const Json& arg = nullptr,
                  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
    // fn(elements, arg) over all current matches in page order (possibly none); never waits.
    Json evaluate_all(const std::string& script, const Json& arg = nullptr) const;

    // How the locator reads in error messages, e.g. role=button[name="Search"] >> visible.
    std::string description() const;

private:
    friend class Page;
    Locator(std::shared_ptr<BrowserCore> browser, std::shared_ptr<PageCore> page, Json steps);
    Locator with_step(Json step) const;
    Locator with_steps(const Json& more) const;

    std::shared_ptr<BrowserCore> browser_;
    std::shared_ptr<PageCore> page_;
    Json steps_;
};

}  // namespace kestrabel
