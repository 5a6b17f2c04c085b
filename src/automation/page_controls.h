#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "driver/download.h"
#include "driver/locator.h"
#include "driver/page.h"

// Adobe's controls worked beside a person: without taking their focus wherever the page
// allows it, and with every step's effect seen before the next.

namespace kestrabel {

// A step that failed twice on a page the person changed meanwhile.
inline constexpr const char* PAGE_CHANGED =
    "The page changed while Kestrabel was working on it, for example after a click in the "
    "browser. It will be tried again with Retry failed files.";
// A step that failed once and then worked on the page opened afresh.
inline constexpr const char* WENT_BACK =
    "The page had changed while Kestrabel was working on it, for example after a click in the "
    "browser; Kestrabel went back and tried again.";

// Inside a handler: raises the error being handled again when a second try of the page's
// steps could not mend it (a pause, the session or layout, a value refused, the disk).
void pass_on_lasting_errors();

// Runs a step of the page, and once more after back() when it fails in a way a person's stray
// input could explain: not with an error pass_on_lasting_errors passes on, not once the step
// got past what such input can undo (started), not on a closed page. A second failure on a
// page that changed() is the plain PAGE_CHANGED; the detail of each goes to the protocol log.
Download try_twice(const Page& page, const std::function<Download(bool& started)>& step,
                   const std::function<void()>& back, const std::function<bool()>& changed,
                   const LogFunction& log);

// Whether the page is no longer as a step left it at address: moved elsewhere, closed, or
// put behind another tab of its window.
bool page_changed(const Page& page, const std::string& address);

// An attribute of the one element locator matches now, without waiting: nothing when it is
// missing or the element is not there.
std::optional<std::string> attribute_now(const Locator& locator, const std::string& name);

class PageControls {
public:
    // page: the one whose controls are worked (the member, which may be replaced by another).
    // check, when given, is called while an effect is awaited; its exceptions come out
    // unchanged (a pause, for one).
    PageControls(LogFunction log, const Page& page, std::function<void()> check = {})
        : log_(std::move(log)), page_(&page), check_(std::move(check)) {}
    // It refers to its owner's page: a copy would refer to another owner's.
    PageControls(const PageControls&) = delete;
    PageControls& operator=(const PageControls&) = delete;

    // Activates control until effect shows, trying first the way that worked on the control
    // of that name before; fails with no_effect when no way showed it. The log says once
    // when a control answered only a real click, which brings the browser forward.
    void work(const std::string& name, const Locator& control, const Effect& effect,
              const std::string& no_effect, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
              std::chrono::milliseconds effect_limit = EFFECT_LIMIT);
    // The same, telling instead of failing whether the effect showed.
    bool try_work(const std::string& name, const Locator& control, const Effect& effect,
                  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                  std::chrono::milliseconds effect_limit = EFFECT_LIMIT);

private:
    struct Habit {
        Activation first = Activation::Key;
        int clicks = 0;  // real clicks since the quiet ways were last tried first
    };
    void note_clicks_only();

    LogFunction log_;
    const Page* page_;
    std::function<void()> check_;
    std::map<std::string, Habit> habits_;
    bool told_of_clicks_ = false;
};

}  // namespace kestrabel
