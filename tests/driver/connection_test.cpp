/*
 * Runs a Connection against a scripted browser end, with no browser process: a test queues
 * messages or prepares answers, makes calls, and compares what was sent with what came back.
 * Request ids count up from 1 on each connection and posts draw from the same counter, so a test
 * that queues a raw reply must work out the id of the call it is meant for. Events reach the
 * handler from within a waiting call, which is why handlers here may post or fail a session in the
 * middle of one.
 */
#include "driver/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/scripted_transport.h"

namespace kestrabel::testing {
namespace {

using ::testing::ElementsAre;

struct Seen {
    std::string session;
    std::string method;
    Json params;
};

// Records every event the connection hands out.
std::vector<Seen>& record_events(Connection& connection, std::vector<Seen>& seen) {
    // The handler keeps a reference to the caller's vector, so no event may be delivered once that
    // vector is gone.
    connection.on_event(
        [&seen](const std::string& session, const std::string& method, const Json& params) {
            seen.push_back({session, method, params});
        });
    return seen;
}

TEST(Connection, RequestsCarryAnIdTheirParamsAndAPageSessionOnlyWhereGiven) {
    ScriptedTransport browser;
    browser.answer("Browser.getVersion", Json::object());
    browser.answer("Runtime.evaluate", Json::object());
    Connection connection(browser.transport());
    connection.call("Browser.getVersion");
    connection.call("Runtime.evaluate", {{"expression", "1"}}, "S1");
    connection.post("Page.enable", Json::object(), "S1");
    ASSERT_EQ(browser.sent().size(), 3u);
    EXPECT_EQ(browser.sent()[0],
              Json::parse(R"({"id":1,"method":"Browser.getVersion","params":{}})"));
    EXPECT_EQ(browser.sent()[1],
              Json::parse(R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"},)"
                          R"("sessionId":"S1"})"));
    // A post takes the next id from the counter the calls use, although nobody waits for its
    // reply.
    EXPECT_EQ(browser.sent()[2]["id"], 3);
}

TEST(Connection, RepliesAreMatchedToTheirRequestsByIdInWhateverOrderTheyCome) {
    ScriptedTransport browser;
    // The first call sends id 1 but reads the replies to 2 and 3 before its own. Those have to be
    // kept until the second and third calls ask for them, although their requests have not even
    // been sent when they arrive.
    browser.queue({{"id", 2}, {"result", {{"value", "second"}}}});
    browser.queue({{"id", 3}});
    browser.queue({{"id", 1}, {"result", {{"value", "first"}}}});
    // Anything read after the replies would fail the calls below.
    browser.close();
    Connection connection(browser.transport());
    EXPECT_EQ(connection.call("Runtime.evaluate")["value"], "first");
    EXPECT_EQ(connection.call("Runtime.evaluate")["value"], "second");
    // The reply with id 3 has neither a result nor an error; it counts as success with an empty
    // object.
    EXPECT_EQ(connection.call("Page.reload"), Json::object());
    EXPECT_FALSE(connection.is_closed());
}

TEST(Connection, EventsReachTheHandlerWhileACallWaitsAndTheHandlerMayPost) {
    ScriptedTransport browser;
    browser.queue(protocol_event("Page.lifecycleEvent", {{"name", "load"}}, "S1"));
    browser.queue({{"method", "Target.targetCreated"}});  // no params at all
    browser.answer("Runtime.evaluate", {{"value", 7}});
    Connection connection(browser.transport());
    bool returned = false;
    std::vector<bool> returned_when_seen;
    std::vector<Seen> seen;
    connection.on_event(
        [&](const std::string& session, const std::string& method, const Json& params) {
            seen.push_back({session, method, params});
            // Notes whether the call had returned when the event came. Two false entries prove
            // that both events were handed out inside the call, not after it.
            returned_when_seen.push_back(returned);
            if (method == "Page.lifecycleEvent") connection.post("Page.stopLoading", {}, session);
        });
    EXPECT_EQ(connection.call("Runtime.evaluate", {}, "S1")["value"], 7);
    returned = true;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].session, "S1");
    EXPECT_EQ(seen[0].method, "Page.lifecycleEvent");
    EXPECT_EQ(seen[0].params, Json({{"name", "load"}}));
    EXPECT_EQ(seen[1].session, "");
    EXPECT_EQ(seen[1].method, "Target.targetCreated");
    // Missing params arrive as an empty object rather than null, so a handler can look up members
    // without a check.
    EXPECT_EQ(seen[1].params, Json::object());
    EXPECT_THAT(returned_when_seen, ElementsAre(false, false));
    EXPECT_THAT(browser.sent_methods(), ElementsAre("Runtime.evaluate", "Page.stopLoading"));
    EXPECT_EQ(browser.sent()[1]["sessionId"], "S1");
}

TEST(Connection, AnswersToPostsAndToCallsThatGaveUpReachNeitherTheHandlerNorALaterCall) {
    ScriptedTransport browser;
    browser.answer_error("Page.enable", {{"code", -32000}, {"message", "Not allowed"}});
    Connection connection(browser.transport());
    std::vector<Seen> seen;
    record_events(connection, seen);
    // The post takes id 1 and the call below id 2. The error answering id 1 has no one to go to
    // and is dropped, the late reply to id 2 as well, and Runtime.evaluate gets its own answer
    // under id 3.
    connection.post("Page.enable");
    EXPECT_EQ(failure_of([&] { connection.call("Page.navigate", {}, {}, Millis(1)); }),
              "The browser did not answer Page.navigate within 1 ms.");
    // The late answer to the call that gave up comes before the next call's own.
    browser.queue({{"id", 2}, {"result", {{"value", "late"}}}});
    browser.answer("Runtime.evaluate", {{"value", "own"}});
    EXPECT_EQ(connection.call("Runtime.evaluate")["value"], "own");
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(connection.is_closed());
}

struct ProtocolErrorCase {
    const char* what;
    const char* error;
    const char* expected;
};

// The text is the method, a colon and the message, with data in brackets where it is a string: "No
// node" with "id 7" gives "No node (id 7)". An object as data is left out, and a missing message
// becomes "unknown error".
TEST(Connection, ABrowserErrorNamesTheMethodTheReasonAndItsDetail) {
    const ProtocolErrorCase cases[] = {
        {"reason and detail", R"({"code":-32000,"message":"No node","data":"id 7"})",
         "DOM.resolveNode: No node (id 7)"},
        {"a reason alone", R"({"code":-32000,"message":"Not found"})",
         "DOM.resolveNode: Not found"},
        {"a detail that is no text", R"({"message":"Bad","data":{"at":1}})",
         "DOM.resolveNode: Bad"},
        {"no reason", R"({"code":-32601})", "DOM.resolveNode: unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTransport browser;
        browser.answer_error("DOM.resolveNode", Json::parse(c.error));
        Connection connection(browser.transport());
        EXPECT_EQ(failure_of([&] { connection.call("DOM.resolveNode"); }), c.expected);
        EXPECT_FALSE(connection.is_closed());
    }
}

struct GoneCase {
    const char* what;
    void (*go)(ScriptedTransport&);
    std::size_t events_seen;  // of the one the browser sent before it went
};

// An event is already queued when the browser goes. Where it closed its end, the waiting call
// still hands out that event before it fails, so one is seen; where it stopped reading, the call
// fails without handing it out, so none is.
TEST(Connection, ABrowserThatWentFailsTheWaitingCallAndEveryLaterOne) {
    const GoneCase cases[] = {
        {"it closed its end", [](ScriptedTransport& browser) { browser.close(); }, 1},
        {"it no longer reads", [](ScriptedTransport& browser) { browser.stop_reading(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTransport browser;
        browser.queue(protocol_event("Page.frameNavigated", {}, "S1"));
        c.go(browser);
        Connection connection(browser.transport());
        std::vector<Seen> seen;
        record_events(connection, seen);
        EXPECT_EQ(failure_of([&] { connection.call("Runtime.evaluate", {}, "S1", FAULT_LIMIT); }),
                  "The browser was closed.");
        EXPECT_TRUE(connection.is_closed());
        EXPECT_EQ(connection.closed_reason(), "The browser was closed.");
        EXPECT_EQ(seen.size(), c.events_seen);
        // The count is compared again after the later call and post: on a closed connection both
        // must fail before anything is written.
        const std::size_t sent = browser.sent().size();
        EXPECT_EQ(failure_of([&] { connection.call("Browser.getVersion"); }),
                  "The browser was closed.");
        EXPECT_EQ(failure_of([&] { connection.post("Page.enable", {}, "S2"); }),
                  "The browser was closed.");
        EXPECT_EQ(browser.sent().size(), sent);
        // The condition never holds, so the result can only be false. The time is not checked, but
        // a pump that sat out its deadline would hold the test for a minute.
        EXPECT_FALSE(connection.pump_until([] { return false; }, Clock::now() + Millis(60000)));
    }
}

TEST(Connection, AMessageThatCannotBeReadIsSkipped) {
    ScriptedTransport browser;
    // The cut-off text names id 1, the id of the call below. It must neither be taken for that
    // call's answer nor close the connection.
    browser.queue_text("{\"id\": 1, \"result\": ");
    browser.queue_text("");
    browser.queue(protocol_event("Page.frameAttached", {{"frameId", "F2"}}, "S1"));
    browser.answer("Runtime.evaluate", {{"value", 2}});
    Connection connection(browser.transport());
    std::vector<Seen> seen;
    record_events(connection, seen);
    EXPECT_EQ(connection.call("Runtime.evaluate")["value"], 2);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "Page.frameAttached");
    EXPECT_FALSE(connection.is_closed());
}

TEST(Connection, AFailedSessionFailsItsWaitingAndLaterCallsAndNoOtherSession) {
    ScriptedTransport browser;
    browser.queue(protocol_event("Inspector.targetCrashed", {}, "S1"));
    Connection connection(browser.transport());
    connection.on_event([&](const std::string& session, const std::string&, const Json&) {
        // Runs while the call below is waiting on this very session, so the wait has to look at
        // the state of its session again after an event, not just at replies.
        connection.fail_session(session, "The page crashed.");
    });
    // Its reply never comes: the failure of its session ends the wait.
    EXPECT_EQ(failure_of([&] { connection.call("Runtime.evaluate", {}, "S1", FAULT_LIMIT); }),
              "The page crashed.");
    EXPECT_TRUE(connection.session_failed("S1"));
    const std::size_t sent = browser.sent().size();
    EXPECT_EQ(failure_of([&] { connection.call("Page.reload", {}, "S1"); }), "The page crashed.");
    EXPECT_EQ(failure_of([&] { connection.post("Page.enable", {}, "S1"); }), "The page crashed.");
    EXPECT_EQ(browser.sent().size(), sent);

    // The browser's own session cannot fail this way.
    connection.fail_session("", "The page crashed.");
    browser.answer("Runtime.evaluate", {{"value", "other page"}});
    browser.answer("Browser.getVersion", {{"product", "Chrome/1"}});
    EXPECT_EQ(connection.call("Runtime.evaluate", {}, "S2")["value"], "other page");
    EXPECT_EQ(connection.call("Browser.getVersion")["product"], "Chrome/1");
    EXPECT_FALSE(connection.session_failed("S2"));
    EXPECT_FALSE(connection.is_closed());
}

}  // namespace
}  // namespace kestrabel::testing
