#include "driver/targets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/injected_script.h"
#include "driver/scripted_transport.h"

namespace kestrabel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A core kept current by events that a scripted browser sends; no browser process behind it.
struct ScriptedBrowser {
    ScriptedTransport browser;
    std::shared_ptr<BrowserCore> core = std::make_shared<BrowserCore>();

    ScriptedBrowser() {
        core->connection = std::make_shared<Connection>(browser.transport());
        follow_events(*core);
    }

    void deliver(const std::vector<Json>& events) {
        for (const Json& event : events)
            browser.queue(event);
        ASSERT_TRUE(core->connection->pump_until([this] { return browser.drained(); },
                                                 Clock::now() + Millis(60000)));
    }

    ContextCore& add_context(const std::string& id, int width = 0, int height = 0) {
        auto context = std::make_shared<ContextCore>();
        context->id = id;
        context->viewport_width = width;
        context->viewport_height = height;
        context->download_folder = fs::path("/downloads") / id;
        core->contexts[id] = context;
        return *context;
    }

    // A page of the context, attached on its session.
    PageCore& attach_page(const std::string& target, const std::string& session,
                          const std::string& context) {
        deliver({attached(target, session, context)});
        return *core->pages.at(target);
    }

    static Json attached(const std::string& target, const std::string& session,
                         const std::string& context, const std::string& type = "page") {
        return protocol_event("Target.attachedToTarget", {{"sessionId", session},
                                                          {"targetInfo",
                                                           {{"targetId", target},
                                                            {"type", type},
                                                            {"browserContextId", context},
                                                            {"openerId", "OPENER"},
                                                            {"url", "https://a.example/start"}}},
                                                          {"waitingForDebugger", true}});
    }
};

struct AttachCase {
    const char* what;
    const char* context;
    std::vector<std::string> posted;
};

TEST(BrowserEvents, AnAttachedPageIsFollowedAndItsSessionPrepared) {
    const AttachCase cases[] = {
        {"in a context with a viewport",
         "C1",
         {"Page.enable", "Page.setLifecycleEventsEnabled", "Emulation.setDeviceMetricsOverride",
          "Emulation.setFocusEmulationEnabled", "Page.addScriptToEvaluateOnNewDocument",
          "Runtime.runIfWaitingForDebugger"}},
        {"in a context the driver did not make",
         "ELSEWHERE",
         {"Page.enable", "Page.setLifecycleEventsEnabled", "Emulation.setFocusEmulationEnabled",
          "Page.addScriptToEvaluateOnNewDocument", "Runtime.runIfWaitingForDebugger"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBrowser scripted;
        scripted.add_context("C1", 1200, 800);
        scripted.deliver({ScriptedBrowser::attached("T1", "S1", c.context)});
        const auto page = scripted.core->page_of_session("S1");
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->target_id, "T1");
        EXPECT_EQ(page->session_id, "S1");
        EXPECT_EQ(page->context_id, c.context);
        EXPECT_EQ(page->opener_id, "OPENER");
        EXPECT_EQ(page->url, "https://a.example/start");
        EXPECT_FALSE(page->closed);
        EXPECT_THAT(scripted.core->page_order, ElementsAre("T1"));
        EXPECT_EQ(scripted.browser.sent_methods(), c.posted);
        for (const Json& request : scripted.browser.sent()) {
            EXPECT_EQ(request["sessionId"], "S1") << request["method"];
            if (request["method"] == "Emulation.setDeviceMetricsOverride") {
                EXPECT_EQ(request["params"]["width"], 1200);
                EXPECT_EQ(request["params"]["height"], 800);
            }
            if (request["method"] == "Page.addScriptToEvaluateOnNewDocument") {
                EXPECT_EQ(request["params"]["source"], INJECTED_SCRIPT);
            }
        }
    }
}

TEST(BrowserEvents, APageAttachedAgainKeepsItsPlaceAndTakesTheNewSession) {
    ScriptedBrowser scripted;
    scripted.deliver({ScriptedBrowser::attached("T1", "S1", "C1"),
                      ScriptedBrowser::attached("T2", "S2", "C1"),
                      ScriptedBrowser::attached("T1", "S3", "C1")});
    EXPECT_THAT(scripted.core->page_order, ElementsAre("T1", "T2"));
    EXPECT_EQ(scripted.core->pages.at("T1")->session_id, "S3");
    EXPECT_EQ(scripted.core->page_of_session("S3"), scripted.core->pages.at("T1"));
}

TEST(BrowserEvents, OtherTargetsAreOnlyLetRun) {
    ScriptedBrowser scripted;
    scripted.deliver({ScriptedBrowser::attached("W1", "SW", "C1", "service_worker")});
    EXPECT_THAT(scripted.core->pages, IsEmpty());
    ASSERT_THAT(scripted.browser.sent_methods(), ElementsAre("Runtime.runIfWaitingForDebugger"));
    EXPECT_EQ(scripted.browser.sent()[0]["sessionId"], "SW");
}

struct EndCase {
    const char* what;
    Json event;
    const char* closed;  // "" while the page still works
    const char* crash;
};

TEST(BrowserEvents, APageThatWentOrCrashedFailsItsSessionAlone) {
    const EndCase cases[] = {
        {"detached from its session",
         protocol_event("Target.detachedFromTarget", {{"sessionId", "S1"}, {"targetId", "T1"}}),
         "The page was closed.", ""},
        {"its target destroyed", protocol_event("Target.targetDestroyed", {{"targetId", "T1"}}),
         "The page was closed.", ""},
        {"its inspector detached",
         protocol_event("Inspector.detached", {{"reason", "target_closed"}}, "S1"),
         "The page was closed.", ""},
        {"its target crashed", protocol_event("Target.targetCrashed", {{"targetId", "T1"}}), "",
         "The page crashed."},
        {"its renderer crashed", protocol_event("Inspector.targetCrashed", {}, "S1"), "",
         "The page crashed."},
        {"a target that is no page of ours",
         protocol_event("Target.targetDestroyed", {{"targetId", "W9"}}), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBrowser scripted;
        PageCore& gone = scripted.attach_page("T1", "S1", "C1");
        PageCore& other = scripted.attach_page("T2", "S2", "C1");
        scripted.deliver({c.event});
        EXPECT_EQ(gone.closed, *c.closed != '\0');
        EXPECT_EQ(gone.crash, c.crash);
        EXPECT_FALSE(other.closed);
        EXPECT_EQ(other.crash, "");
        const std::string failure = *c.closed ? c.closed : c.crash;
        Connection& connection = *scripted.core->connection;
        EXPECT_EQ(connection.session_failed("S1"), !failure.empty());
        if (!failure.empty()) {
            EXPECT_EQ(
                failure_of([&] { connection.call("Runtime.evaluate", {}, "S1", FAULT_LIMIT); }),
                failure);
        }
        connection.post("Runtime.evaluate", {}, "S2");
        EXPECT_THAT(scripted.browser.sent_methods(), ::testing::Contains("Runtime.evaluate"));
        EXPECT_EQ(scripted.browser.sent().back()["sessionId"], "S2");
    }
}

struct DownloadCase {
    const char* what;
    const char* frame;
    int expecting_a;
    int expecting_b;
    const char* owner;  // "" when the download is nobody's
};

TEST(BrowserEvents, ADownloadGoesToTheContextOfItsFrameOrTheOneWaiting) {
    const DownloadCase cases[] = {
        {"the main frame of a page in A", "TA", 0, 1, "A"},
        {"a child frame of that page", "CHILD", 0, 1, "A"},
        {"a frame we do not follow, B alone waiting", "ELSEWHERE", 0, 1, "B"},
        {"a frame we do not follow, both waiting", "ELSEWHERE", 1, 1, ""},
        {"a frame we do not follow, none waiting", "ELSEWHERE", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBrowser scripted;
        ContextCore& a = scripted.add_context("A");
        ContextCore& b = scripted.add_context("B");
        a.expecting = c.expecting_a;
        b.expecting = c.expecting_b;
        scripted.attach_page("TA", "SA", "A");
        scripted.deliver(
            {protocol_event("Page.frameAttached", {{"frameId", "CHILD"}}, "SA"),
             protocol_event("Browser.downloadWillBegin", {{"frameId", c.frame},
                                                          {"guid", "G1"},
                                                          {"url", "https://a.example/f"},
                                                          {"suggestedFilename", "f.txt"}})});
        const std::string owner = c.owner;
        if (owner.empty()) {
            EXPECT_THAT(scripted.core->downloads, IsEmpty());
            EXPECT_THAT(a.downloads, IsEmpty());
            EXPECT_THAT(b.downloads, IsEmpty());
            continue;
        }
        ContextCore& mine = owner == "A" ? a : b;
        ContextCore& theirs = owner == "A" ? b : a;
        ASSERT_EQ(mine.downloads.size(), 1u);
        EXPECT_THAT(theirs.downloads, IsEmpty());
        const DownloadCore& download = *mine.downloads[0];
        EXPECT_EQ(scripted.core->downloads.at("G1").get(), &download);
        EXPECT_EQ(download.context_id, owner);
        EXPECT_EQ(download.url, "https://a.example/f");
        EXPECT_EQ(download.suggested_name, "f.txt");
        EXPECT_EQ(download.file, fs::path("/downloads") / owner / "G1");
        EXPECT_EQ(download.state, "inProgress");
    }
}

TEST(BrowserEvents, ADownloadsProgressIsItsStateAndTheMostBytesSeen) {
    ScriptedBrowser scripted;
    ContextCore& a = scripted.add_context("A");
    ContextCore& b = scripted.add_context("B");
    scripted.attach_page("TA", "SA", "A");
    scripted.attach_page("TB", "SB", "B");
    const auto progress = [](const char* guid, const char* state, double bytes) {
        return protocol_event("Browser.downloadProgress",
                              {{"guid", guid}, {"state", state}, {"receivedBytes", bytes}});
    };
    scripted.deliver(
        {protocol_event("Browser.downloadWillBegin", {{"frameId", "TA"}, {"guid", "GA"}}),
         protocol_event("Browser.downloadWillBegin", {{"frameId", "TB"}, {"guid", "GB"}}),
         progress("GA", "inProgress", 500)});
    ASSERT_EQ(a.downloads.size(), 1u);
    ASSERT_EQ(b.downloads.size(), 1u);
    const DownloadCore& first = *a.downloads[0];
    const DownloadCore& second = *b.downloads[0];
    EXPECT_EQ(first.received, 500);
    EXPECT_EQ(second.received, 0);
    const auto grew = first.last_progress;

    // A smaller count is no progress; a download nobody started is ignored.
    scripted.deliver({progress("GA", "inProgress", 200), progress("G-UNKNOWN", "completed", 9)});
    EXPECT_EQ(first.received, 500);
    EXPECT_EQ(first.last_progress, grew);
    EXPECT_EQ(scripted.core->downloads.count("G-UNKNOWN"), 0u);

    scripted.deliver({progress("GA", "completed", 1000), progress("GB", "canceled", 10)});
    EXPECT_EQ(first.state, "completed");
    EXPECT_EQ(first.received, 1000);
    EXPECT_EQ(second.state, "canceled");
    EXPECT_EQ(second.received, 10);
}

Json navigated(const char* loader, const char* url, Json extra = Json::object()) {
    Json frame = {{"id", "T1"}, {"loaderId", loader}, {"url", url}};
    frame.update(extra);
    return protocol_event("Page.frameNavigated", {{"frame", frame}}, "S1");
}

Json document_response(const char* loader, int status) {
    return protocol_event("Network.responseReceived",
                          {{"type", "Document"},
                           {"frameId", "T1"},
                           {"loaderId", loader},
                           {"response", {{"status", status}}}},
                          "S1");
}

struct NavigationCase {
    const char* what;
    bool following_responses;
    std::vector<Json> events;
    const char* url;
    int error_pages;
    const char* error_url;
    int error_status;
};

TEST(BrowserEvents, NavigationsKeepThePagesAddressAndCountItsErrorPages) {
    const NavigationCase cases[] = {
        {"a document with a fragment",
         false,
         {navigated("L1", "https://a.example/p", {{"urlFragment", "#top"}})},
         "https://a.example/p#top",
         0,
         "",
         0},
        {"the browser's error page for an address it could not reach",
         false,
         {navigated("L1", "chrome-error://chromewebdata/",
                    {{"unreachableUrl", "https://a.example/gone"}})},
         "chrome-error://chromewebdata/",
         1,
         "https://a.example/gone",
         0},
        {"a child frame's navigation",
         false,
         {navigated("L2", "https://ads.example/", {{"id", "F2"}, {"parentId", "T1"}})},
         "https://a.example/start",
         0,
         "",
         0},
        {"within the document",
         false,
         {protocol_event("Page.navigatedWithinDocument",
                         {{"frameId", "T1"}, {"url", "https://a.example/start#b"}}, "S1")},
         "https://a.example/start#b",
         0,
         "",
         0},
        {"the site's error status, answered before the commit",
         true,
         {document_response("L1", 404), navigated("L1", "https://a.example/missing")},
         "https://a.example/missing",
         1,
         "https://a.example/missing",
         404},
        {"the site's error status, answered after the commit",
         true,
         {navigated("L1", "https://a.example/broken"), document_response("L1", 503)},
         "https://a.example/broken",
         1,
         "https://a.example/broken",
         503},
        {"the site's error status while responses are not followed",
         false,
         {document_response("L1", 404), navigated("L1", "https://a.example/missing")},
         "https://a.example/missing",
         0,
         "",
         0},
        {"a good status",
         true,
         {document_response("L1", 200), navigated("L1", "https://a.example/fine")},
         "https://a.example/fine",
         0,
         "",
         0},
        {"an error status for an earlier document",
         true,
         {navigated("L1", "https://a.example/one"), navigated("L2", "https://a.example/two"),
          document_response("L1", 500)},
         "https://a.example/two",
         0,
         "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBrowser scripted;
        PageCore& page = scripted.attach_page("T1", "S1", "C1");
        page.following_responses = c.following_responses;
        scripted.deliver(c.events);
        EXPECT_EQ(page.url, c.url);
        EXPECT_EQ(page.error_pages, c.error_pages);
        EXPECT_EQ(page.error_url, c.error_url);
        EXPECT_EQ(page.error_status, c.error_status);
    }
}

TEST(BrowserEvents, ANavigationRecordsTheCommittedDocumentAndItsFrames) {
    ScriptedBrowser scripted;
    PageCore& page = scripted.attach_page("T1", "S1", "C1");
    scripted.deliver({navigated("L1", "https://a.example/one"),
                      navigated("L2", "https://a.example/two"),
                      navigated("L9", "https://ads.example/", {{"id", "F2"}, {"parentId", "T1"}}),
                      protocol_event("Page.lifecycleEvent",
                                     {{"loaderId", "L2"}, {"name", "DOMContentLoaded"}}, "S1")});
    EXPECT_EQ(page.loader_id, "L2");
    EXPECT_THAT(page.committed, ElementsAre("L1", "L2"));
    EXPECT_THAT(page.frames, ElementsAre("F2", "T1"));
    EXPECT_THAT(page.loaded["L2"], ElementsAre("DOMContentLoaded"));
}

struct DialogCase {
    const char* type;
    bool accepted;
};

TEST(BrowserEvents, ADialogIsAnsweredAtOnceLeavingOnlyWhenThePageAsksToBeLeft) {
    const DialogCase cases[] = {
        {"alert", false},
        {"confirm", false},
        {"prompt", false},
        {"beforeunload", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ScriptedBrowser scripted;
        scripted.attach_page("T1", "S1", "C1");
        const std::size_t before = scripted.browser.sent().size();
        scripted.deliver({protocol_event("Page.javascriptDialogOpening",
                                         {{"type", c.type}, {"message", "Sure?"}}, "S1"),
                          protocol_event("Page.javascriptDialogOpening",
                                         {{"type", c.type}, {"message", "Sure?"}}, "NOT-OURS")});
        const auto& sent = scripted.browser.sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back()["method"], "Page.handleJavaScriptDialog");
        EXPECT_EQ(sent.back()["sessionId"], "S1");
        EXPECT_EQ(sent.back()["params"], Json({{"accept", c.accepted}}));
    }
}

}  // namespace
}  // namespace kestrabel::testing
