#include "automation/page_controls.h"

#include <stdexcept>

#include "common/errors.h"

namespace kestrabel {

namespace {

const char* const CLICKS_ONLY =
    "This Adobe page answers some of its buttons only to a real click, so its browser window "
    "may come to the front while Kestrabel works. Leave it open; click your own window to go "
    "on working there.";

// Real clicks on a control before its quiet ways are tried first again.
constexpr int QUIET_RETRY_AFTER = 20;

}  // namespace

void pass_on_lasting_errors() {
    try {
        throw;
    } catch (const Stopped&) {
        throw;
    } catch (const LayoutError&) {
        throw;
    } catch (const SignInRequired&) {
        throw;
    } catch (const ValidationError&) {
        throw;
    } catch (const FileSystemError&) {
        throw;
    } catch (...) {
        // A failure of the page's steps: worth one more try.
    }
}

Download try_twice(const Page& page, const std::function<Download(bool& started)>& step,
                   const std::function<void()>& back, const std::function<bool()>& changed,
                   const LogFunction& log) {
    bool started = false;
    try {
        return step(started);
    } catch (const std::exception& first) {
        pass_on_lasting_errors();
        if (started || page.is_closed()) throw;
        const bool changed_first = changed();
        page.note(first.what());
        back();
        try {
            Download download = step(started);
            if (log) log(WENT_BACK);
            return download;
        } catch (const std::exception& second) {
            pass_on_lasting_errors();
            if (started || page.is_closed()) throw;
            page.note(second.what());
            if (changed_first || changed()) throw std::runtime_error(PAGE_CHANGED);
            throw;
        }
    }
}

bool page_changed(const Page& page, const std::string& address) {
    if (page.is_closed() || page.url() != address) return true;
    try {
        return page.evaluate("() => document.visibilityState").get<std::string>() != "visible";
    } catch (const std::exception&) {
        return true;  // a page that cannot be read is not as it was left
    }
}

std::optional<std::string> attribute_now(const Locator& locator, const std::string& name) {
    const Json value = locator.evaluate_all(
        "(found, name) => found.length === 1 ? found[0].getAttribute(name) : null", name);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

void PageControls::note_clicks_only() {
    if (!told_of_clicks_ && log_) log_(CLICKS_ONLY);
    told_of_clicks_ = true;
}

bool PageControls::try_work(const std::string& name, const Locator& control, const Effect& effect,
                            std::chrono::milliseconds timeout,
                            std::chrono::milliseconds effect_limit) {
    Habit& habit = habits_[name];
    // A control that once answered only a click is tried quietly again now and then: a step
    // that failed for another reason must not cost the person their focus for the whole run.
    if (habit.first == Activation::Pointer && habit.clicks >= QUIET_RETRY_AFTER) habit = {};
    const std::string address = page_->url();
    const Effect awaited = [&] {
        if (check_) check_();
        return effect();
    };
    const Activated done =
        control.activate(check_ ? awaited : effect, habit.first, timeout, effect_limit);
    if (!done.way) {
        // A press sent from within the page that showed nothing may have changed the page
        // as well (closing the list it should have chosen from): the real pointer comes first
        // next time. A page that went elsewhere meanwhile says nothing of the control.
        if (done.last_tried == Activation::Script && page_->url() == address)
            habit.first = Activation::Pointer;
        return false;
    }
    habit.first = *done.way;
    if (*done.way == Activation::Pointer) {
        ++habit.clicks;
        note_clicks_only();
    } else {
        habit.clicks = 0;
    }
    return true;
}

void PageControls::work(const std::string& name, const Locator& control, const Effect& effect,
                        const std::string& no_effect, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds effect_limit) {
    if (!try_work(name, control, effect, timeout, effect_limit))
        throw std::runtime_error(no_effect);
}

}  // namespace kestrabel
