#include "automation/page_controls.h"

#include <stdexcept>

#include "common/errors.h"

namespace kestrabel {

namespace {

const char* const CLICKS_ONLY =
    "This Adobe page answers some of its buttons only to a real click, so its browser window "
    "may come to the front while Kestrabel works. Leave it open; click your own window to go "
    "on working there.";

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

bool page_changed(const Page& page, const std::string& address) {
    if (page.is_closed() || page.url() != address) return true;
    try {
        return page.evaluate("() => document.visibilityState").get<std::string>() != "visible";
    } catch (const std::exception&) {
        return true;  // a page that cannot be read is not as it was left
    }
}

bool PageControls::try_work(const std::string& name, const Locator& control, const Effect& effect,
                            std::chrono::milliseconds timeout) {
    auto known = habits_.find(name);
    const Activation first = known == habits_.end() ? Activation::Key : known->second;
    const std::optional<Activation> way = control.activate(effect, first, timeout);
    if (!way) return false;
    if (*way == Activation::Pointer) {
        if (!told_of_clicks_ && log_) log_(CLICKS_ONLY);
        told_of_clicks_ = true;
    } else {
        habits_[name] = *way;
    }
    return true;
}

void PageControls::work(const std::string& name, const Locator& control, const Effect& effect,
                        const std::string& no_effect, std::chrono::milliseconds timeout) {
    if (!try_work(name, control, effect, timeout)) throw std::runtime_error(no_effect);
}

}  // namespace kestrabel
