#include "driver/targets.h"

#include <map>
#include <string_view>

#include "driver/injected_script.h"

// Keeping a browser's pages, contexts and downloads current from the protocol's events: one
// handler per event.

namespace kestrabel {

namespace {

const char* const PAGE_CLOSED = "The page was closed.";
const char* const PAGE_CRASHED = "The page crashed.";

}  // namespace

std::shared_ptr<PageCore> BrowserCore::page_of_session(const std::string& session) const {
    auto target = session_targets.find(session);
    if (target == session_targets.end()) return nullptr;
    auto page = pages.find(target->second);
    return page == pages.end() ? nullptr : page->second;
}

std::shared_ptr<PageCore> BrowserCore::page_of_frame(const std::string& frame) const {
    if (auto page = pages.find(frame); page != pages.end()) return page->second;
    for (const auto& [id, page] : pages) {
        if (page->frames.count(frame)) return page;
    }
    return nullptr;
}

namespace {

std::shared_ptr<PageCore> page_of_target(const BrowserCore& browser, const std::string& target) {
    auto found = browser.pages.find(target);
    return found == browser.pages.end() ? nullptr : found->second;
}

void prepare_page_session(BrowserCore& browser, PageCore& page) {
    Connection& connection = *browser.connection;
    const std::string& session = page.session_id;
    connection.post("Page.enable", Json::object(), session);
    connection.post("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session);
    if (auto context = browser.contexts.find(page.context_id);
        context != browser.contexts.end() && context->second->viewport_width > 0) {
        connection.post("Emulation.setDeviceMetricsOverride",
                        {{"width", context->second->viewport_width},
                         {"height", context->second->viewport_height},
                         {"deviceScaleFactor", 0},
                         {"mobile", false}},
                        session);
    }
    // Keys and focus must reach a page that is not the window's active tab.
    connection.post("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, session);
    connection.post("Page.addScriptToEvaluateOnNewDocument", {{"source", INJECTED_SCRIPT}},
                    session);
    // A page attached while paused blocks its opener's scripts until released.
    connection.post("Runtime.runIfWaitingForDebugger", Json::object(), session);
}

// A site's error page counts once its document has committed, whichever of response and
// commit was reported first; a document is settled (status 0) once counted.
void note_document(PageCore& page, const std::string& loader) {
    auto status = page.document_status.find(loader);
    if (status == page.document_status.end() || loader != page.loader_id) return;
    if (status->second >= 400) {
        ++page.error_pages;
        page.error_status = status->second;
        page.error_url = page.url;
    }
    status->second = 0;
}

void mark_closed(BrowserCore& browser, PageCore& page, const char* reason) {
    if (!page.closed) {
        page.closed = true;
        browser.connection->fail_session(page.session_id, reason);
    }
}

// ---- events of the browser's own session ----

void target_attached(BrowserCore& browser, const std::string&, const Json& params) {
    const Json& info = params["targetInfo"];
    const std::string child = string_member(params, "sessionId");
    if (string_member(info, "type") != "page") {
        browser.connection->post("Runtime.runIfWaitingForDebugger", Json::object(), child);
        return;
    }
    const std::string target = string_member(info, "targetId");
    auto& page = browser.pages[target];
    if (!page) {
        page = std::make_shared<PageCore>();
        page->target_id = target;
        browser.page_order.push_back(target);
    }
    page->session_id = child;
    page->context_id = string_member(info, "browserContextId");
    page->opener_id = string_member(info, "openerId");
    if (auto url = string_member(info, "url"); !url.empty()) page->url = url;
    browser.session_targets[child] = target;
    prepare_page_session(browser, *page);
}

// Target.targetDestroyed names the target, Target.detachedFromTarget its session.
void target_gone(BrowserCore& browser, const std::string&, const Json& params) {
    std::shared_ptr<PageCore> page =
        params.contains("sessionId") ? browser.page_of_session(string_member(params, "sessionId"))
                                     : page_of_target(browser, string_member(params, "targetId"));
    if (page) mark_closed(browser, *page, PAGE_CLOSED);
}

void target_crashed(BrowserCore& browser, const std::string& session, const Json& params) {
    std::shared_ptr<PageCore> page = session.empty() ? nullptr : browser.page_of_session(session);
    if (!page) page = page_of_target(browser, string_member(params, "targetId"));
    if (page) {
        page->crash = PAGE_CRASHED;
        browser.connection->fail_session(page->session_id, PAGE_CRASHED);
    }
}

void target_info_changed(BrowserCore& browser, const std::string&, const Json& params) {
    const Json& info = params["targetInfo"];
    if (auto page = page_of_target(browser, string_member(info, "targetId"))) {
        if (auto url = string_member(info, "url"); !url.empty()) page->url = url;
    }
}

// The context of the page whose frame started a download; for a frame we do not follow
// (another process's frame), the context that is waiting for a download, if exactly one is.
std::shared_ptr<ContextCore> download_owner(const BrowserCore& browser, const Json& params) {
    if (auto page = browser.page_of_frame(string_member(params, "frameId"))) {
        if (auto context = browser.contexts.find(page->context_id);
            context != browser.contexts.end())
            return context->second;
    }
    std::shared_ptr<ContextCore> owner;
    for (const auto& [id, context] : browser.contexts) {
        if (context->expecting > 0) {
            if (owner) return nullptr;
            owner = context;
        }
    }
    return owner;
}

void download_will_begin(BrowserCore& browser, const std::string&, const Json& params) {
    const std::shared_ptr<ContextCore> owner = download_owner(browser, params);
    if (!owner) return;
    auto download = std::make_shared<DownloadCore>();
    download->guid = string_member(params, "guid");
    download->url = string_member(params, "url");
    download->suggested_name = string_member(params, "suggestedFilename");
    download->context_id = owner->id;
    download->file = owner->download_folder / download->guid;
    owner->downloads.push_back(download);
    browser.downloads[download->guid] = download;
}

void download_progress(BrowserCore& browser, const std::string&, const Json& params) {
    auto found = browser.downloads.find(string_member(params, "guid"));
    if (found == browser.downloads.end()) return;
    DownloadCore& download = *found->second;
    download.state = string_member(params, "state");
    const auto received = params.find("receivedBytes");
    if (received != params.end() && received->is_number() &&
        received->get<double>() > download.received) {
        download.received = received->get<double>();
        download.last_progress = Clock::now();
    }
}

// ---- events of a page's session ----

void frame_navigated(BrowserCore&, PageCore& page, const std::string&, const Json& params) {
    const Json& frame = params["frame"];
    page.frames.insert(string_member(frame, "id"));
    if (frame.contains("parentId")) return;
    page.url = string_member(frame, "url") + string_member(frame, "urlFragment");
    page.loader_id = string_member(frame, "loaderId");
    page.committed.push_back(page.loader_id);
    if (page.committed.size() > 32) page.committed.pop_front();
    if (frame.contains("unreachableUrl")) {
        ++page.error_pages;
        page.error_url = string_member(frame, "unreachableUrl");
        page.error_status = 0;
        if (page.following_responses) page.document_status[page.loader_id] = 0;
    } else {
        note_document(page, page.loader_id);
    }
}

void response_received(BrowserCore&, PageCore& page, const std::string&, const Json& params) {
    const auto response = params.find("response");
    if (!page.following_responses || string_member(params, "type") != "Document" ||
        string_member(params, "frameId") != page.target_id || response == params.end() ||
        !response->is_object()) {
        return;
    }
    const auto status = response->find("status");
    const std::string loader = string_member(params, "loaderId");
    const int code = status != response->end() && status->is_number() ? status->get<int>() : 0;
    if (page.document_status.emplace(loader, code).second) note_document(page, loader);
}

void navigated_within_document(BrowserCore&, PageCore& page, const std::string&,
                               const Json& params) {
    if (string_member(params, "frameId") == page.target_id) page.url = string_member(params, "url");
}

void frame_attached(BrowserCore&, PageCore& page, const std::string&, const Json& params) {
    page.frames.insert(string_member(params, "frameId"));
}

void lifecycle_event(BrowserCore&, PageCore& page, const std::string&, const Json& params) {
    page.loaded[string_member(params, "loaderId")].insert(string_member(params, "name"));
}

void dialog_opening(BrowserCore& browser, PageCore&, const std::string& session,
                    const Json& params) {
    // Nobody is there to answer a dialog; leaving it open would freeze the page.
    browser.connection->post("Page.handleJavaScriptDialog",
                             {{"accept", string_member(params, "type") == "beforeunload"}},
                             session);
}

void inspector_detached(BrowserCore& browser, PageCore& page, const std::string&, const Json&) {
    mark_closed(browser, page, PAGE_CLOSED);
}

using BrowserEvent = void (*)(BrowserCore&, const std::string& session, const Json& params);
using PageEvent = void (*)(BrowserCore&, PageCore&, const std::string& session, const Json& params);

const std::map<std::string_view, BrowserEvent>& browser_events() {
    static const std::map<std::string_view, BrowserEvent> events = {
        {"Target.attachedToTarget", target_attached},
        {"Target.targetDestroyed", target_gone},
        {"Target.detachedFromTarget", target_gone},
        {"Target.targetCrashed", target_crashed},
        {"Inspector.targetCrashed", target_crashed},
        {"Target.targetInfoChanged", target_info_changed},
        {"Browser.downloadWillBegin", download_will_begin},
        {"Browser.downloadProgress", download_progress},
    };
    return events;
}

// Handled only for a session whose page we know.
const std::map<std::string_view, PageEvent>& page_events() {
    static const std::map<std::string_view, PageEvent> events = {
        {"Page.frameNavigated", frame_navigated},
        {"Network.responseReceived", response_received},
        {"Page.navigatedWithinDocument", navigated_within_document},
        {"Page.frameAttached", frame_attached},
        {"Page.lifecycleEvent", lifecycle_event},
        {"Page.javascriptDialogOpening", dialog_opening},
        {"Inspector.detached", inspector_detached},
    };
    return events;
}

}  // namespace

void BrowserCore::handle_event(const std::string& session, const std::string& method,
                               const Json& params) {
    if (auto handler = browser_events().find(method); handler != browser_events().end()) {
        handler->second(*this, session, params);
        return;
    }
    auto handler = page_events().find(method);
    if (handler == page_events().end()) return;
    if (auto page = page_of_session(session)) handler->second(*this, *page, session, params);
}

void follow_events(BrowserCore& browser) {
    BrowserCore* raw = &browser;
    browser.connection->on_event(
        [raw](const std::string& session, const std::string& method, const Json& params) {
            raw->handle_event(session, method, params);
        });
}

}  // namespace kestrabel
